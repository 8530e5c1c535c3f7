// The module's registration table: every name the module registers, in registration order.
#pragma once

#include <span>

#include "bindings/common/registration.hpp"

namespace _tessaloom {

std::span<const Registration> registration_table();

}  // namespace _tessaloom
