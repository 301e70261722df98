// The renderer's style sheet, one rule for every class the widget families
// use. global_css fills ${role} with the palette's colour, ${role/alpha} with
// it at that opacity and ${name} with a measure or font of the theme.
#include "client/gtk/stylesheet.hpp"

namespace tessal::client::gtk {

// The rule .tessal-root * sets font and size on every descendant directly, so a size given to a
// container does not reach its labels: the class must sit on the label itself. The base
// .tessal-root button rule outranks a lone class, hence forms such as .tessal-root button.t-tab.
// Some numbers balance each other: a focused field has a 2px border and 7px side padding against
// 1px and 8px, 9px both ways, so its text does not move sideways; a tab's 7px bottom padding and
// 3px border match its 10px top. The .t-no-indicator rule wins over the later selected one by its
// extra class.
const std::string_view STYLESHEET = R"css(
.tessal-root, .tessal-root * { font-family: ${font}; font-size: ${text_size}px; }
.tessal-root { background-color: ${surface}; color: ${on_surface}; }
.tessal-root label { color: inherit; }
.t-view { background-color: ${surface}; }
.tessal-root .t-icon { font-family: "${icon_font}"; }
.t-muted { color: ${on_surface_variant}; }
.t-small, .tessal-root .t-small { font-size: 12px; }
.t-error-text, .tessal-root .t-error-text { color: ${error}; font-size: 12px; }

/* Buttons. */
.tessal-root button {
    min-height: ${button_min_height}px; border-radius: 20px; padding: 8px 20px; background-image: none;
    box-shadow: none; text-shadow: none; -gtk-icon-shadow: none; border: 1px solid transparent;
}
.tessal-root button label { font-weight: 500; }
.t-filled-button { background-color: ${primary}; color: ${on_primary}; }
.t-filled-button:hover { background-color: ${primary/0.88}; }
.t-outlined-button { background-color: transparent; color: ${primary}; border-color: ${outline}; }
.t-text-button { background-color: transparent; color: ${primary}; padding: 8px 12px; }
.t-elevated-button {
    background-color: ${surface_container_low}; color: ${primary}; box-shadow: 0 1px 3px ${shadow/0.25};
}
.t-outlined-button:hover, .t-text-button:hover, .t-elevated-button:hover { background-color: ${primary/0.08}; }
.tessal-root button:disabled {
    background-color: ${on_surface/0.10}; color: ${on_surface/0.38}; border-color: transparent; box-shadow: none;
}
.tessal-root button:disabled label { color: ${on_surface/0.38}; }
.tessal-root button.t-icon-button {
    padding: 8px; min-width: 24px; min-height: 24px; border-radius: 20px; background-color: transparent;
    color: ${on_surface_variant};
}
.t-icon-button:hover { background-color: ${on_surface/0.08}; }
.t-icon-button.t-selected { color: ${primary}; }

/* Fields. */
.t-field-box {
    background-color: ${surface}; border: 1px solid ${outline}; border-radius: ${field_radius}px; padding: 0 8px;
    min-height: 46px;
}
.t-field-box.t-filled { background-color: ${surface_container_highest}; }
.t-field-box.t-focused { border: 2px solid ${primary}; padding: 0 7px; }
.t-field-box.t-invalid { border-color: ${error}; }
.t-field-box.t-dense { min-height: 36px; }
.t-field-box.t-underline { border-width: 0 0 1px 0; border-radius: 0; }
.t-field-box.t-borderless { border-width: 0; }
.t-field-box entry, .t-field-box textview, .t-field-box textview text {
    background: transparent; border: none; box-shadow: none; outline: none; padding: 6px 4px; min-height: 0;
    color: ${on_surface};
}
.t-field-box combobox button { border: none; background: transparent; padding: 6px 4px; border-radius: 0; }

/* The chosen value and its list in the page's colours (GTK's own are light-only). */
.t-field-box combobox button, .t-field-box combobox button label, .t-field-box combobox cellview, .t-field-box combobox arrow {
    color: ${on_surface};
}
combobox window menu, combobox window.popup menu { background-color: ${surface_container}; color: ${on_surface}; }
combobox window menu menuitem { color: ${on_surface}; min-height: 40px; }
combobox window menu menuitem:hover { background-color: ${on_surface/0.08}; }
.t-field-label { color: ${on_surface_variant}; font-size: 12px; }
.t-field-label.t-focused { color: ${primary}; }
.t-adorn { color: ${on_surface_variant}; }
.tessal-root check, .tessal-root radio {
    border: 2px solid ${on_surface_variant}; border-radius: 3px; background-image: none;
    background-color: transparent; min-width: 16px; min-height: 16px;
}
.tessal-root check:checked {
    background-color: ${primary}; border-color: ${primary}; color: ${on_primary};
    -gtk-icon-source: -gtk-icontheme("object-select-symbolic");
}
.tessal-root switch {
    background-image: none; background-color: ${surface_container_highest}; border: 2px solid ${outline};
    border-radius: 16px; min-width: 48px; min-height: 24px;
}
.tessal-root switch:checked { background-color: ${primary}; border-color: ${primary}; }
.tessal-root switch slider {
    background-image: none; background-color: ${outline}; border: none; border-radius: 12px; min-width: 20px;
    min-height: 20px; margin: 2px; box-shadow: none;
}
.tessal-root switch:checked slider { background-color: ${on_primary}; }
.tessal-root scale trough {
    background-color: ${secondary_container}; border: none; min-height: 4px; border-radius: 2px;
}
.tessal-root scale highlight { background-color: ${primary}; border: none; border-radius: 2px; }
.tessal-root scale slider {
    background-image: none; background-color: ${primary}; border: none; min-width: 18px; min-height: 18px;
    border-radius: 9px; box-shadow: none;
}
.tessal-root progressbar trough {
    background-color: ${secondary_container}; border: none; min-height: 4px; border-radius: 2px;
}
.tessal-root progressbar progress {
    background-color: ${primary}; border: none; min-height: 4px; border-radius: 2px; background-image: none;
}

/* Surfaces above the page. */
.t-scrim { background-color: ${scrim/0.32}; }
.t-dialog {
    background-color: ${surface_container_high}; border-radius: 28px;
    box-shadow: 0 4px 12px ${shadow/0.28}, 0 1px 3px ${shadow/0.2};
}
.t-dialog-title, .tessal-root .t-dialog-title { font-size: 22px; color: ${on_surface}; }
.t-snack { background-color: ${inverse_surface}; color: ${on_inverse_surface}; border-radius: 4px; }
.t-snack label { color: ${on_inverse_surface}; }
.t-snack button.t-text-button { color: ${inverse_primary}; }
.t-snack button.t-text-button label { color: ${inverse_primary}; }
.t-snack button.t-icon-button { color: ${on_inverse_surface}; }
.t-menu {
    background-color: ${surface_container}; border-radius: 4px; border: 1px solid ${outline_variant};
    box-shadow: 0 3px 8px ${shadow/0.24}, 0 1px 2px ${shadow/0.18};
}
.tessal-root button.t-menu-item {
    border-radius: 0; padding: 0 12px; min-height: 48px; background-color: transparent; color: ${on_surface};
    border: none;
}
.tessal-root button.t-menu-item label { font-weight: normal; }
.t-menu-item:hover { background-color: ${on_surface/0.08}; }
.t-ink.t-hover { background-image: linear-gradient(${on_surface/0.08}, ${on_surface/0.08}); }
.t-divider { background-color: ${outline_variant}; min-height: 1px; min-width: 1px; }

/* Bars and navigation. */
.t-appbar { background-color: ${surface}; color: ${on_surface}; padding: 0 8px 0 12px; }
.t-appbar .t-appbar-title, .tessal-root .t-appbar-title { font-size: 22px; }
.t-rail { background-color: ${surface}; padding: 8px 0; }
.t-navbar { background-color: ${surface_container}; padding: 12px 0 16px 0; }
.tessal-root button.t-destination {
    background-color: transparent; border: none; border-radius: 16px; padding: 4px 0; color: ${on_surface_variant};
}
.t-destination .t-indicator { border-radius: 16px; padding: 4px 20px; min-height: 24px; }
.t-no-indicator .t-destination.t-selected .t-indicator { background-color: transparent; }
.t-destination.t-selected .t-indicator { background-color: ${secondary_container}; color: ${on_surface}; }
.t-destination.t-selected .t-destination-label { color: ${on_surface}; font-weight: 600; }
.t-destination-label, .tessal-root .t-destination-label { font-size: 12px; }
.t-tab-bar { border-bottom: 1px solid ${outline_variant}; }
.tessal-root button.t-tab {
    border-radius: 0; border: none; border-bottom: 3px solid transparent; background-color: transparent;
    padding: 10px 16px 7px 16px; color: ${on_surface_variant};
}
.tessal-root button.t-tab.t-selected { border-bottom-color: ${primary}; color: ${primary}; }

/* Tables and lists. */
.t-table { border: 1px solid ${outline_variant}; border-radius: ${field_radius}px; }
.t-th { background-color: ${surface_container}; padding: 0 12px; font-weight: 600; }
.t-th label { font-weight: 600; }
.t-td { padding: 0 12px; border-top: 1px solid ${outline_variant}; }
.t-td.t-selected { background-color: ${primary/0.10}; }
.t-tile { padding: 4px 16px; min-height: 48px; border-radius: ${field_radius}px; }
.t-tile:hover { background-color: ${on_surface/0.05}; }
.t-tile.t-selected { background-color: ${secondary_container}; }
.t-tile-subtitle, .tessal-root .t-tile-subtitle { color: ${on_surface_variant}; font-size: 13px; }
.t-search { background-color: ${surface_container_high}; border-radius: 28px; padding: 0 12px; min-height: 52px; }
.t-search entry { background: transparent; border: none; box-shadow: none; font-size: 16px; }
.t-card { background-color: ${surface_container_low}; border-radius: ${radius}px; }
.t-avatar { font-weight: 500; }
)css";

}  // namespace tessal::client::gtk
