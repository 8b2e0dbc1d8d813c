// report.hpp's usage example as the header shows it: a card's report posted as it starts, delivered at its end and sent
// again later.
#include "qz_uploader/report.hpp"

#include "qz_uploader/transfer.hpp"

#include <memory>

namespace qz::uploader::report::examples {
using state::CardStatus;
void example(const mhl::MHLManifest& manifest, const Credentials& creds, transfer::Uploader& uploader,
             state::State& state, const std::shared_ptr<s3::Client>& client) {
#include "qz_uploader/report.hpp.example"
}

}  // namespace qz::uploader::report::examples
