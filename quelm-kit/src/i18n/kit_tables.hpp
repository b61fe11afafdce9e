/*
 * Declares the accessors through which the catalog code reaches its tables.
 */
#pragma once
#include <span>

#include "kit/catalog.hpp"

namespace kit::i18n::tables {

std::span<const CatalogEntry> defaults();
std::span<const CatalogOverlay> overlays();

}  // namespace kit::i18n::tables
