// Links the render job's library alone; its dynamic section shows every library the job needs.
#include "qz_dailies_node/render/resolve_job.hpp"

#include <cstdio>

int main(int argc, char** argv) {
    if (argc > 1) {
        // Never run: references the job's whole road so the linker keeps it.
        auto order = qz::node::order::DailyOrder::load(argv[1]);
        qz::render_job::resolve_job::run(order).write(order.manifest_path);
    }
    std::puts("render job");
    return 0;
}
