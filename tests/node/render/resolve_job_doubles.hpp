/*
 * Lets the job's rule functions be called directly on in-memory items and their effects be read
 * back. A test builds items with clip(), makes a Manifest from day_order() and the sinks of a
 * Captured, hands both to the rule, then checks the manifest's data and the captured lines.
 * Setters write into the tables the getters read, so a change is visible on the next read.
 */
#pragma once
// Test doubles of the render job's rules that need no Resolve: media-pool items that answer from
// plain property tables, a day order, and captured sinks.

#include "qz_dailies_node/render/resolve_job.hpp"

#include "base/json.hpp"
#include "tests/support/support.hpp"

#include <map>
#include <memory>
#include <string>

namespace qz::render_job::resolve_job::test_doubles {

//! A media-pool item that answers from its tables.
class TableItem final : public resolve::MediaPoolItem {
public:
    TableItem(std::string name, std::map<std::string, std::string> properties,
              std::map<std::string, std::string> metadata = {})
        : name_(std::move(name)), properties_(std::move(properties)), metadata_(std::move(metadata)) {}
    std::string id() const override { return name_; }
    std::string GetName() override { return name_; }
    bool SetName(const std::string& name) override {
        name_ = name;
        return true;
    }
    // After fail() only this keyed read throws; the whole-table read, the name and the metadata
    // still answer. An unknown key gives an empty string, not an error.
    std::string GetClipProperty(const std::string& key) override {
        if (fail_) throw resolve::CallError("media offline");
        const auto it = properties_.find(key);
        return it == properties_.end() ? "" : it->second;
    }
    Json GetClipProperty() override { return Json(properties_); }
    bool SetClipProperty(const std::string& key, const std::string& value) override {
        properties_[key] = value;
        return true;
    }
    std::string GetMetadata(const std::string& key) override {
        const auto it = metadata_.find(key);
        return it == metadata_.end() ? "" : it->second;
    }
    Json GetMetadata() override { return Json(metadata_); }
    bool SetMetadata(const std::string& key, const std::string& value) override {
        metadata_[key] = value;
        return true;
    }
    void fail() { fail_ = true; }

private:
    std::string name_;
    std::map<std::string, std::string> properties_;
    std::map<std::string, std::string> metadata_;
    bool fail_ = false;
};

inline std::shared_ptr<TableItem> clip(const std::string& name, std::map<std::string, std::string> properties = {},
                                       std::map<std::string, std::string> metadata = {}) {
    // emplace keeps a "File Path" the caller has already given and fills in the default only when
    // there is none. The item's name carries the .mov extension, while tests pass and expect the
    // bare clip name.
    properties.emplace("File Path", "/day/OCF/A001/" + name + ".mov");
    return std::make_shared<TableItem>(name + ".mov", std::move(properties), std::move(metadata));
}

inline order::DailyOrder day_order() {
    order::DailyOrder order;
    order.project = "Película";
    order.shoot_day = "DAY 03";
    return order;
}

struct Captured {
    test::CapturedLog out, err;
    Sinks sinks() { return {out.sink(), err.sink()}; }
};

}  // namespace qz::render_job::resolve_job::test_doubles
