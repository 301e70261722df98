/*
 * Shows a section's body with a list of its entries, in one of two layouts, and updates that list
 * without rebuilding the body. The page builder registers either a column of tiles or a tabs
 * control in nav_ref, and sync_partrail later looks there for what to change. In the tabs layout a
 * single body control moves from page to page, and a record kept in the tabs' data holds the
 * pages, entries and body for both the change handler and the sync. A flag in that record keeps a
 * selection set by code from being taken for a user's choice.
 */
#include "views/controls/partrail.hpp"

#include <algorithm>
#include <any>

#include "views/controls/fluidframe.hpp"
#include "views/controls/navigation.hpp"

namespace tessal::views::controls::partrail {

using detail::TabsData;

namespace {

// Returns the shared record itself, so a change made through it is seen by later calls; data of
// another type gives null instead of throwing. tabs must not be null.
std::shared_ptr<TabsData> data_of(const ui::ControlPtr& tabs) {
    if (auto* d = std::any_cast<std::shared_ptr<TabsData>>(&tabs->data)) return *d;
    return nullptr;
}

std::vector<ui::ControlPtr> new_slots(std::size_t n) {
    std::vector<ui::ControlPtr> slots;
    for (std::size_t i = 0; i < n; ++i) slots.push_back(ui::Container::make({.expand = true}));
    return slots;
}

// The tab bar and its pages are one Tabs control here: tab i shows slot i.
std::vector<ui::ControlPtr> tabs_for(const SectionEntries& entries, const std::vector<ui::ControlPtr>& slots) {
    std::vector<ui::ControlPtr> tabs;
    for (std::size_t i = 0; i < slots.size(); ++i)
        tabs.push_back(
            ui::Tab::make({.text = entries.empty() ? std::string() : entries[i].label, .content = slots[i]}));
    return tabs;
}

// Puts main on page idx and clears it from the other slots, so one body serves every tab. With
// main on page 0 and idx 2, slot 2 receives it and slot 0 is emptied. Slots that hold something
// else are left alone.
void mount_main(const std::vector<ui::ControlPtr>& slots, const ui::ControlPtr& main, int idx) {
    for (std::size_t i = 0; i < slots.size(); ++i) {
        auto& slot = slots[i];
        if (static_cast<int>(i) == idx) slot->set_child("content", main);
        else if (slot->child("content") == main) slot->set_child("content", nullptr);
    }
}

void on_change(const SelectHandler& on_select, ui::Event& e) {
    if (!e.control) return;
    auto d = data_of(e.control);
    // sync_partrail raises this flag while it sets the index; without the check, that change could
    // call on_select as if the user had tapped a tab.
    if (!d || (d->ignoring && *d->ignoring)) return;
    if (d->entries.empty()) return;
    int idx = e.data.is_number() ? static_cast<int>(e.data.get<double>()) : e.control->get_or("selected_index", 0);
    // An index past the end, such as 5 with three entries, becomes 2. The clamp needs at least one
    // entry, so the empty case has to return first.
    idx = std::clamp(idx, 0, static_cast<int>(d->entries.size()) - 1);
    mount_main(d->slots, d->main, idx);
    if (on_select) on_select(d->entries[static_cast<std::size_t>(idx)].key);
}

ui::TabsPtr build_mobile_tabs(const SectionEntries& entries, const std::string& selected, SelectHandler on_select,
                              ui::ControlPtr main, NavRef& tabs_ref) {
    // With no entries there is still one tab, with an empty label, because main needs a slot to
    // live in.
    std::size_t n = std::max<std::size_t>(entries.size(), 1);
    int start = entries.empty() ? 0 : detail::entry_index(entries, selected);
    auto slots = new_slots(n);
    mount_main(slots, main, start);
    auto ignoring = std::make_shared<bool>(false);
    auto tabs = ui::Tabs::make({
        .selected_index = start,
        .scrollable = true,
        .tab_alignment = "start",
        .on_change = [on_select = std::move(on_select)](ui::Event& e) { on_change(on_select, e); },
        .tabs = tabs_for(entries, slots),
        .expand = true,
    });
    tabs->data = std::make_shared<TabsData>(TabsData{tabs, tabs, slots, main, entries, ignoring});
    tabs_ref = tabs;
    return tabs;
}

}  // namespace

namespace detail {

// An unknown key selects the first entry, and an empty list gives 0 as well; of duplicate keys the
// first one wins.
int entry_index(const SectionEntries& entries, const std::string& selected) {
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries[i].key == selected) return static_cast<int>(i);
    return 0;
}

}  // namespace detail

std::vector<ui::ControlPtr> partrail_controls(const SectionEntries& entries, const std::string& selected,
                                              SelectHandler on_select, PartrailControlsOptions options) {
    std::vector<ui::ControlPtr> out;
    if (options.title && !options.title->empty())
        // Lined up with the items' text and with the top of the section beside it.
        out.push_back(ui::Container::make({.padding = ui::padding::only(16, 24, 16, 8),
                                           .content = ui::Text::make({.value = *options.title,
                                                                      .size = 12,
                                                                      .weight = ui::FontWeight::W_500,
                                                                      .color = ui::Colors::ON_SURFACE_VARIANT})}));
    // Each tile keeps its own copy of the key, so its click doesn't depend on entries still being
    // there.
    for (auto& e : entries)
        out.push_back(partrail_item(e.label, e.key == selected, [on_select, key = e.key] {
            if (on_select) on_select(key);
        }));
    return out;
}

ui::ContainerPtr partrail_item(const std::string& label, bool selected, std::function<void()> on_click) {
    auto item = ui::Container::make({
        .border_radius = ui::border_radius::all(12),
        .padding = ui::padding::symmetric(16, 12),
        .ink = true,
        .on_click =
            [on_click = std::move(on_click)](ui::Event&) {
                if (on_click) on_click();
            },
        .content = ui::Text::make({.value = label,
                                   .color = selected ? ui::Colors::ON_SECONDARY_CONTAINER : ui::Colors::ON_SURFACE,
                                   .max_lines = 1,
                                   .overflow = ui::TextOverflow::ELLIPSIS}),
    });
    if (selected) item->set_bgcolor(ui::Colors::SECONDARY_CONTAINER);
    return item;
}

ui::ContainerPtr section_page_body(controllers::app::AppState& app, NavRef& nav_ref, const SectionEntries& entries,
                                   const std::string& selected, SelectHandler on_select, ui::ControlPtr main,
                                   SectionPageBodyOptions options) {
    namespace ff = fluidframe;
    ui::ControlPtr layout;
    if (navigation::is_desktop_nav(app)) {
        auto column =
            ui::Column::make({.spacing = 4,
                              .tight = true,
                              .controls = partrail_controls(entries, selected, on_select, {.title = options.title})});
        // The column is registered rather than the outer container, because sync_partrail replaces
        // the column's "controls" slot.
        nav_ref = column;
        auto tiles = ff::col_box(column, {.col = ff::COL_MD_3, .padding = ui::padding::only(0, 0, 8, 0)});
        auto body = ff::col_box(std::move(main), {.col = ff::COL_MD_9});
        layout = ff::responsive_row({tiles, body},
                                    {.vertical_alignment = options.vertical_alignment, .scroll = options.scroll});
    } else {
        layout = build_mobile_tabs(entries, selected, std::move(on_select), std::move(main), nav_ref);
    }
    return ui::Container::make({.content = layout, .expand = true});
}

// Brings the registered control in line with new entries and a new selection. The type checks make
// the call do nothing when the layout named by desktop is not the one registered. Tiles are
// rebuilt with the given handler, while tabs go on using the handler from their build.
void sync_partrail(NavRef& nav_ref, const SectionEntries& entries, const std::string& selected, SelectHandler on_select,
                   bool desktop, SyncPartrailOptions options) {
    auto nav = nav_ref.current();
    if (!nav) return;
    if (desktop) {
        if (nav->type() == ui::Column::TYPE)
            nav->set_slot("controls",
                          partrail_controls(entries, selected, std::move(on_select), {.title = options.title}));
        return;
    }
    if (nav->type() != ui::Tabs::TYPE) return;
    auto d = data_of(nav);
    auto bar = d ? d->bar.lock() : nullptr;
    if (!d || !d->main || !bar || !d->view.lock()) return;
    auto ignoring = d->ignoring ? d->ignoring : std::make_shared<bool>(false);
    int idx = entries.empty() ? 0 : detail::entry_index(entries, selected);
    std::size_t n = std::max<std::size_t>(entries.size(), 1);
    // Labels count in this comparison as well as keys, so a renamed section rebuilds the tabs too.
    if (entries != d->entries) {
        auto slots = new_slots(n);
        // main leaves its old slot before a new one takes it, so no discarded page goes on holding
        // it.
        for (auto& old : d->slots)
            if (old->child("content") == d->main) old->set_child("content", nullptr);
        mount_main(slots, d->main, entries.empty() ? 0 : idx);
        bar->set_slot("tabs", tabs_for(entries, slots));
        // The record has to follow the new tabs, or the change handler would mount main in
        // discarded slots and report old keys.
        d->slots = slots;
        d->entries = entries;
    } else if (!d->slots.empty() && !entries.empty()) {
        mount_main(d->slots, d->main, idx);
    }
    // Comes last, so the pages already match idx when the index changes.
    if (nav->get_or("selected_index", 0) != idx) {
        *ignoring = true;
        nav->set("selected_index", idx);
        *ignoring = false;
    }
}

}  // namespace tessal::views::controls::partrail
