#pragma once
// The server group of the login form: protocol, address, the trust switch for
// a self-signed certificate and the optional HTTP basic-auth pair.
#include <memory>
#include <string>
#include <vector>

#include "ui/controls.hpp"

namespace tessal::views::login::hostentries {

struct ServerFields {
    ui::DropdownPtr scheme;
    ui::TextFieldPtr host;
    ui::CheckboxPtr insecure;
    ui::TextFieldPtr http_user;
    ui::TextFieldPtr http_password;

    // The address behind the chosen protocol, "" when no address is typed. A
    // protocol typed into the address is dropped: the dropdown decides.
    std::string raw_url() const;
    // A new row holding only `scheme`, then `host`.
    std::vector<ui::ControlPtr> primary_controls() const;
    // http_user, http_password, insecure.
    std::vector<ui::ControlPtr> extra_controls() const;
    std::vector<ui::ControlPtr> controls() const;
};

ServerFields build_hostentries();

}  // namespace tessal::views::login::hostentries
