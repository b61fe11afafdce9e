/*
 * Defines the function the window test calls for each theme.
 */
#include "gallery.hpp"

#include <imgui.h>

namespace kit::test {

void gallery(const Theme& theme) { (void)theme; }

}  // namespace kit::test
