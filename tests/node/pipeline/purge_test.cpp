// Which keys a download report covers, as one table.

#include "qz_dailies_node/pipeline/purge.hpp"

#include <gtest/gtest.h>

namespace qz::node::ocf {
namespace {

// Ends in a slash, so an object key is this prefix, then the card, a slash and the path: card
// "A001" with "C001.mov" gives "projects/p1/ocf/DAY01/A001/C001.mov".
const std::string P = "projects/p1/ocf/DAY01/";
const std::string CLIP_XXH = "0123456789abcdef";
const std::string MHL_CRC = "1a2b3c4d";
// Must stay different from CLIP_XXH read in either byte order, because the row where the materials
// report disagrees puts CLIP_XXH in its place. Byte-reversed, CLIP_XXH is "efcdab8967452301", so
// neither form equals this one.
const std::string LUT_XXH = "fedcba9876543210";

// Builds the report that covers all three keys. Rows edit it by position, so the order is part of
// the contract: files[0] and objects[0] are the clip and files[2] is the LUT. The objects carry no
// ETag; rows that need one add it.
Json evidence() {
    return Json{{"schema", "varnex.dailies.ocf_download/1"},
                {"project_id", "p1"},
                {"day", "DAY01"},
                {"code", "QZ"},
                {"bucket", "qz-ingest"},
                {"files", Json::array({Json{{"card", "A001"},
                                            {"path", "C001.mov"},
                                            {"size", 10},
                                            {"status", "verified"},
                                            {"hash_algo", "xxh64"},
                                            {"hash", CLIP_XXH},
                                            {"error", nullptr}},
                                       Json{{"card", "A001"},
                                            {"path", "A001.mhl"},
                                            {"size", 5},
                                            {"status", "verified"},
                                            {"hash_algo", "crc32"},
                                            {"hash", MHL_CRC},
                                            {"error", nullptr}},
                                       Json{{"card", "_materiales"},
                                            {"path", "luts/show.cube"},
                                            {"size", 3},
                                            {"status", "verified"},
                                            {"hash_algo", "xxh64"},
                                            {"hash", LUT_XXH},
                                            {"error", nullptr}}})},
                {"objects", Json::array({Json{{"key", P + "A001/C001.mov"}, {"size", 10}},
                                         Json{{"key", P + "A001/A001.mhl"}, {"size", 5}},
                                         Json{{"key", P + "_materiales/luts/show.cube"}, {"size", 3}}})},
                {"ok", true}};
}

// Listing that agrees with evidence() in keys and sizes (10, 5, 3). The clip has to stay first,
// since rows change b[0] and expect the clip's key back.
std::vector<Listed> bucket() {
    return {{P + "A001/C001.mov", 10}, {P + "A001/A001.mhl", 5}, {P + "_materiales/luts/show.cube", 3}};
}

// Digests are keyed by full object key, and each is paired with its algorithm. Rows break one half
// at a time: the digest, the algorithm or the whole entry.
EvidenceScope scope() {
    // The MHL in the bucket writes the clip's xxh64 byte-reversed, which still matches.
    return {"qz-ingest",
            "p1",
            "DAY01",
            {{P + "A001/C001.mov", {"xxh64", "efcdab8967452301"}},
             {P + "A001/A001.mhl", {"crc32", MHL_CRC}},
             {P + "_materiales/luts/show.cube", {"xxh64", LUT_XXH}}}};
}

// Each row starts from three fixtures that agree and spoils one thing. Two outcomes are told
// apart: a key that merely lacks proof is the only one returned, while a bad header or a digest
// that contradicts the bucket's leaves every key uncovered.
TEST(CheckEvidence, Table) {
    // Same order as bucket(), because the vectors are compared element by element.
    const std::vector<std::string> all = {P + "A001/C001.mov", P + "A001/A001.mhl", P + "_materiales/luts/show.cube"};
    struct Row {
        std::string name;
        // Takes the optional itself, not the Json inside, so a row can also remove the report
        // altogether. Left empty, it means the fixtures are used as they are.
        std::function<void(std::optional<Json>&, std::vector<Listed>&, EvidenceScope&)> change;
        std::vector<std::string> uncovered;
    };
    const std::vector<Row> rows = {
        {"clip by MHL, manifest by CRC32, material by the materials report", {}, {}},
        {"none", [](auto& e, auto&, auto&) { e.reset(); }, all},
        {"not an object", [](auto& e, auto&, auto&) { e = Json("{"); }, all},
        {"other schema", [](auto& e, auto&, auto&) { (*e)["schema"] = "varnex.dailies.ocf_purge/1"; }, all},
        {"not ok", [](auto& e, auto&, auto&) { (*e)["ok"] = false; }, all},
        {"ok as a text", [](auto& e, auto&, auto&) { (*e)["ok"] = "true"; }, all},
        {"other day", [](auto& e, auto&, auto&) { (*e)["day"] = "DAY02"; }, all},
        {"other bucket", [](auto&, auto&, auto& s) { s.bucket = "qz-other"; }, all},
        {"key absent from the evidence",
         [](auto&, auto& b, auto&) {
             // This key is in neither the report nor the digests, yet the other three stay
             // covered.
             b.push_back({P + "A001/C002.mov", 4});
         },
         {P + "A001/C002.mov"}},
        {"size changed", [](auto&, auto& b, auto&) { b[0].size = 11; }, {P + "A001/C001.mov"}},
        {"same size, another object (ETag)",
         [](auto& e, auto& b, auto&) {
             (*e)["objects"][0]["etag"] = "9b2cf535f27731c974343645a3985328";
             // The size still matches at 10, so only the ETag can give the replaced object away.
             b[0].etag = "\"6d0bb00954ceb7fbee436bb55a8397a9\"";
         },
         {P + "A001/C001.mov"}},
        {"the same ETag, the listing's quotes aside",
         [](auto& e, auto& b, auto&) {
             (*e)["objects"][0]["etag"] = "9b2cf535f27731c974343645a3985328";
             // The escaped quotes are part of the listing's value, while the report holds the bare
             // hex; a plain string comparison would leave the clip uncovered.
             b[0].etag = "\"9b2cf535f27731c974343645a3985328\"";
         },
         {}},
        {"evidence written before ETags were kept: by size and the bucket's digests",
         [](auto&, auto& b, auto&) { b[0].etag = "\"6d0bb00954ceb7fbee436bb55a8397a9\""; },
         {}},
        {"size-only entry",
         [](auto& e, auto&, auto&) {
             (*e)["files"][0]["status"] = "size_only";
             (*e)["files"][0]["hash"] = nullptr;
         },
         {P + "A001/C001.mov"}},
        {"verified without a digest",
         [](auto& e, auto&, auto&) { (*e)["files"][2]["hash"] = ""; },
         {P + "_materiales/luts/show.cube"}},
        {"nothing in the bucket to compare against",
         [](auto&, auto&, auto& s) { s.digests.erase(P + "A001/A001.mhl"); },
         {P + "A001/A001.mhl"}},
        {"a verified entry the bucket's MHL contradicts (forged)",
         [](auto&, auto&, auto& s) { s.digests[P + "A001/C001.mov"].digest = "1111111111111111"; }, all},
        {"a digest of another algorithm than the MHL's",
         [](auto&, auto&, auto& s) { s.digests[P + "A001/C001.mov"].algo = "md5"; }, all},
        {"the materials report disagrees",
         [](auto&, auto&, auto& s) { s.digests[P + "_materiales/luts/show.cube"].digest = CLIP_XXH; }, all},
    };
    for (const auto& row : rows) {
        // All rows share one expectation, so the row's name in the failure message is what tells
        // them apart.
        SCOPED_TRACE(row.name);
        // Fresh copies for each row keep one row's edits from reaching the next.
        std::optional<Json> e = evidence();
        auto b = bucket();
        auto s = scope();
        // Calling an empty std::function throws std::bad_function_call, and the first row has one.
        if (row.change) row.change(e, b, s);
        EXPECT_EQ(check_evidence(e, b, s), row.uncovered);
    }
}

}  // namespace
}  // namespace qz::node::ocf
