// completion.hpp's usage example as the header shows it: a value that a later event gives, awaited.
#include "qz_uploader_app/core/completion.hpp"

#include "qz_uploader_app/core/json_read.hpp"

namespace qz::app::examples::completion {

QCoro::Task<> example(const Json& object) {
#include "qz_uploader_app/core/completion.hpp.example"
}

}  // namespace qz::app::examples::completion
