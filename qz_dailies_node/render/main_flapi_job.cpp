// qz-flapi-job: the FLAPI render engine's command line.
#include "qz_dailies_node/render/flapi_job.hpp"

int main(int argc, char** argv) {
    return qz::render_job::flapi_job::main(std::vector<std::string>(argv + 1, argv + argc));
}
