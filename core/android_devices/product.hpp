#pragma once
// Which handheld the station runs on: the Android product model.
#include <string>

namespace tessal::core::android_devices::product {

// "ro.product.model" from system/build.prop, else from getprop; "" when neither says.
// The root folder and the tool come from platform::android::services().
std::string read_product_model();

// Blanks trimmed, upper case, "-" as "_": the form models are compared in.
std::string normalize_model(const std::string& model);

}  // namespace tessal::core::android_devices::product
