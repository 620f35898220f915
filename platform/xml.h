/*
 * Reading a small XML document from outside (an object store's error body)
 * into a tree of elements, with the system's XML parser.
 *
 * The document is outside data: any bytes give a clear answer, never a read
 * outside them. Only elements and their text are kept; comments, processing
 * instructions and the declaration are skipped, entities are resolved.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct XmlElement {
  std::string name;
  std::string text;  // the text directly inside the element, pieces joined
  std::vector<XmlElement> children;
};

// Deepest nesting kept; a deeper document is refused as unreasonable.
inline constexpr int XML_DEPTH_LIMIT = 16;

// Parses a whole document of `size` bytes at `data` into `root`, its one
// root element. False, with `root` empty, for anything that is not a
// well-formed document: malformed markup, a zero byte, no root element,
// nesting deeper than XML_DEPTH_LIMIT.
bool ParseXmlDocument(const uint8_t* data, size_t size, XmlElement& root);

}  // namespace platform
