/*
 * Exposes the panel page that the build links into the program as a byte array and size.
 */
#include "runtime/page.h"

#include <cstddef>

namespace quenby {

extern const unsigned char kPanelPage[];
extern const std::size_t kPanelPageSize;

std::string_view panelPage() {
  return {reinterpret_cast<const char*>(kPanelPage), kPanelPageSize};
}

}  // namespace quenby
