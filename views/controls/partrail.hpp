#pragma once
// The second level of navigation of a sectioned screen: section tiles beside
// the body on desktop, tabs above it on mobile. The caller owns the body and
// the navigation reference; sync_partrail follows changes in place.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ui/controls.hpp"

namespace tessal::controllers::app {
class AppState;
}

namespace tessal::views::controls::partrail {

struct SectionEntry {
    std::string label;
    std::string key;
    bool operator==(const SectionEntry&) const = default;
};
using SectionEntries = std::vector<SectionEntry>;
using SelectHandler = std::function<void(const std::string& key)>;
// The tile column (desktop) or the tabs control (mobile) registers here.
using NavRef = ui::Ref<ui::Control>;

struct SectionPageBodyOptions {
    std::optional<std::string> title = std::nullopt;  // caption above the tiles (desktop)
    std::string vertical_alignment = ui::CrossAxisAlignment::START;
    std::optional<std::string> scroll = std::string(ui::ScrollMode::AUTO);  // none: no scrolling
};
ui::ContainerPtr section_page_body(controllers::app::AppState& app, NavRef& nav_ref, const SectionEntries& entries,
                                   const std::string& selected, SelectHandler on_select, ui::ControlPtr main,
                                   SectionPageBodyOptions options = {});

struct SyncPartrailOptions {
    std::optional<std::string> title = std::nullopt;
};
void sync_partrail(NavRef& nav_ref, const SectionEntries& entries, const std::string& selected, SelectHandler on_select,
                   bool desktop, SyncPartrailOptions options = {});

struct PartrailControlsOptions {
    std::optional<std::string> title = std::nullopt;
};
std::vector<ui::ControlPtr> partrail_controls(const SectionEntries& entries, const std::string& selected,
                                              SelectHandler on_select, PartrailControlsOptions options = {});

ui::ContainerPtr partrail_item(const std::string& label, bool selected, std::function<void()> on_click);

namespace detail {
// What the tabs control keeps in its data.
struct TabsData {
    // Both the tabs control itself here (held weakly: it owns this record).
    std::weak_ptr<ui::Control> bar;   // whose "tabs" slot is the tab bar
    std::weak_ptr<ui::Control> view;  // whose tabs hold the slots as pages
    std::vector<ui::ControlPtr> slots;
    ui::ControlPtr main;
    SectionEntries entries;
    std::shared_ptr<bool> ignoring;
};
int entry_index(const SectionEntries& entries, const std::string& selected);
}  // namespace detail

}  // namespace tessal::views::controls::partrail
