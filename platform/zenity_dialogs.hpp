#pragma once
// File and folder pickers through zenity, for the headless shell.
#include <memory>
#include <string>

#include "platform/dialogs.hpp"

namespace kembry::platform {

std::shared_ptr<Dialogs> zenity_dialogs(std::string program = "zenity");

}  // namespace kembry::platform
