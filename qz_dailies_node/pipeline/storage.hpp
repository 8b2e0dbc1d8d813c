#pragma once
// The node's storage client: the bucket of the camera files and the deliveries, reached with the
// keys of a named AWS profile or of the default chain.
//
//   std::shared_ptr<s3::Client> s3 = storage::make_s3(cfg);   // keys of cfg.profile, else the chain

#include "qz_dailies_node/pipeline/settings.hpp"
#include "qz_uploader/s3/client.hpp"

#include <memory>

namespace qz::node::storage {

//! The S3 client of the camera files and deliveries: keys of the named `profile`, else of the
//! default chain (the environment, then AWS_PROFILE of the shared files; no instance metadata),
//! region `region`, adaptive retries (10), 32 pooled connections, virtual-hosted addressing (or
//! path-style at QZ_S3_ENDPOINT). Throws base::Error "no existe el perfil de AWS '{name}'" for a
//! named profile that neither file holds; with no keys anywhere each request fails with
//! "sin credenciales de AWS".
std::shared_ptr<s3::Client> make_s3(const settings::NodeConfig& cfg);

}  // namespace qz::node::storage
