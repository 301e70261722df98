#include "views/login/hostentries.hpp"

#include "core/text.hpp"
#include "core/theme.hpp"
#include "core/translation/lingokit.hpp"

namespace tessal::views::login::hostentries {

namespace {

// Any server on the vendor's hosted service serves as the example.
constexpr const char* HOST_HINT = "mycompany.dazo.com";

std::string protocol_of(const ui::Dropdown& scheme) {
    std::string p = core::text::lower(core::text::trim(scheme.value().value_or("")));
    if (p.empty()) p = "http";
    return p == "http" || p == "https" ? p : "http";
}

// The address field's filter: the characters of an RFC 3986 address
// (unreserved, delimiters, sub-delimiters and "%"), so IPv6 brackets, an
// embedded password and the "?" and "#" of a pasted login address pass; the
// address reader drops the query and fragment later. No blanks, no non-ASCII.
const ui::InputFilter& host_ascii() {
    // The characters of an RFC 3986 address: unreserved, the delimiters (a
    // pasted login address keeps its "?" and "#" so that nothing of it is
    // silently dropped), sub-delimiters and "%". No blanks, no other script.
    static const ui::InputFilter filter{
        .regex_string = R"([a-zA-Z0-9._~:/?#\[\]@!$&'()*+,;=%\-]+)",
        .allow = true,
    };
    return filter;
}

}  // namespace

std::string ServerFields::raw_url() const {
    const std::string protocol = protocol_of(*scheme);
    std::string address = core::text::trim(host->value().value_or(""));
    const std::string lowered = core::text::lower(address);
    for (std::string_view prefix : {std::string_view("https://"), std::string_view("http://")}) {
        if (lowered.rfind(prefix, 0) == 0) {
            address.erase(0, prefix.size());
            break;
        }
    }
    address.erase(0, address.find_first_not_of('/'));
    if (address.empty()) return "";
    return protocol + "://" + address;
}

std::vector<ui::ControlPtr> ServerFields::primary_controls() const {
    return {ui::Row::make({.controls = {scheme}}), host};
}

std::vector<ui::ControlPtr> ServerFields::extra_controls() const { return {http_user, http_password, insecure}; }

std::vector<ui::ControlPtr> ServerFields::controls() const {
    auto all = primary_controls();
    for (auto& c : extra_controls()) all.push_back(c);
    return all;
}

ServerFields build_hostentries() {
    const ui::json text_style = core::theme::login_field_style();
    const ui::json dropdown_style = core::theme::login_field_style({.for_text = false});

    ServerFields f;
    f.scheme = ui::Dropdown::make();
    f.scheme->set_props(dropdown_style);
    f.scheme->set_label(_("Protocol"));
    f.scheme->set_value("http");
    f.scheme->set_dense(true);
    f.scheme->set_expand(true);
    f.scheme->set_leading_icon(ui::Icons::HTTP);
    f.scheme->set_options(ui::DropdownOptions{{"http", "http"}, {"https", "https"}});

    f.host = ui::TextField::make();
    f.host->set_props(text_style);
    f.host->set_label(_("Address"));
    f.host->set_hint_text(HOST_HINT);
    f.host->set_autofocus(true);
    f.host->set_prefix_icon("language");
    f.host->set_keyboard_type(ui::KeyboardType::URL);
    f.host->set("capitalization", "none");
    f.host->set("autocorrect", false);
    f.host->set("enable_suggestions", false);
    f.host->set("enable_ime_personalized_learning", false);
    f.host->set_input_filter(host_ascii());

    // Drawn on the primary-coloured page, not in a field.
    f.insecure = ui::Checkbox::make();
    f.insecure->set_label(_("Trust self-signed certificate"));
    f.insecure->set_value(false);
    f.insecure->set_visible(false);
    f.insecure->set("label_style", {{"color", ui::Colors::ON_PRIMARY}});
    f.insecure->set("check_color", "on_secondary");
    f.insecure->set("fill_color", {{"selected", ui::Colors::SECONDARY}, {"default", ui::Colors::TRANSPARENT}});
    f.insecure->set("border_side", {{"default", {{"width", 2}, {"color", ui::Colors::ON_PRIMARY}}},
                                    {"hovered", {{"width", 2}, {"color", ui::Colors::ON_PRIMARY}}},
                                    {"selected", {{"width", 2}, {"color", ui::Colors::SECONDARY}}}});

    f.http_user = ui::TextField::make();
    f.http_user->set_props(text_style);
    f.http_user->set_label(_("HTTP username (optional)"));
    f.http_user->set_prefix_icon("person_outline");
    f.http_user->set_visible(false);

    f.http_password = ui::TextField::make();
    f.http_password->set_props(text_style);
    f.http_password->set_label(_("HTTP password (optional)"));
    f.http_password->set_password(true);
    f.http_password->set_can_reveal_password(true);
    f.http_password->set_prefix_icon(ui::Icons::LOCK_OUTLINE);
    f.http_password->set_visible(false);
    return f;
}

}  // namespace tessal::views::login::hostentries
