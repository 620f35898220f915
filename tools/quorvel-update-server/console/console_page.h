/*
 * The console's page, script and style, compiled into the server so that
 * the page needs nothing from anywhere else: no outside script, font or
 * style (the fonts are the browser's own). The script draws everything from
 * /api/state every two seconds, the plot of the last 24 hours as inline
 * SVG, and puts every text that came from the fleet into the page as text.
 */
#pragma once

#include <string>

struct ConsoleAsset {
  const char* contentType;
  std::string body;
};

// "/" (the page), "/console.js" or "/console.css"; the page for any other.
const ConsoleAsset& ConsoleAssetAt(const std::string& path);
