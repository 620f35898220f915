/*
 * XML documents read with Mini-XML (see xml.h).
 */
#include "platform/xml.h"

#include <mxml.h>

#include <cstring>
#include <memory>

namespace platform {

namespace {

// Mini-XML reports parse errors on standard error by default; the updater
// keeps no log. Some faults (an element left open at the end) are reported
// while a tree still comes back, so any report marks the document malformed.
thread_local bool xmlErrorSeen = false;
void NoteXmlError(const char* /*message*/) { xmlErrorSeen = true; }

struct TreeDeleter {
  void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using Tree = std::unique_ptr<mxml_node_t, TreeDeleter>;

// An element of the document proper: not the <?xml ...?> declaration, a
// comment or another <!...> node, which Mini-XML keeps as elements too.
bool IsDocumentElement(mxml_node_t* node) {
  if (mxmlGetType(node) != MXML_ELEMENT) return false;
  const char* name = mxmlGetElement(node);
  return name != nullptr && name[0] != '?' && name[0] != '!';
}


// Mini-XML keeps a CDATA section as an element named "![CDATA[" followed by
// the section's text.
constexpr char CDATA_PREFIX[] = "![CDATA[";

const char* CDataText(mxml_node_t* node) {
  if (mxmlGetType(node) != MXML_ELEMENT) return nullptr;
  const char* name = mxmlGetElement(node);
  return name != nullptr && std::strncmp(name, CDATA_PREFIX, sizeof CDATA_PREFIX - 1) == 0
             ? name + sizeof CDATA_PREFIX - 1
             : nullptr;
}

bool IsInside(mxml_node_t* node, mxml_node_t* ancestor) {
  for (; node != nullptr; node = mxmlGetParent(node)) {
    if (node == ancestor) return true;
  }
  return false;
}

// A second element outside the root: two roots are no document.
bool HasOneRoot(mxml_node_t* tree, mxml_node_t* root) {
  for (mxml_node_t* node = mxmlWalkNext(tree, tree, MXML_DESCEND); node != nullptr;
       node = mxmlWalkNext(node, tree, MXML_DESCEND)) {
    if (IsDocumentElement(node) && !IsInside(node, root)) return false;
  }
  return true;
}

bool CopyElement(mxml_node_t* node, int depth, XmlElement& element) {
  if (depth > XML_DEPTH_LIMIT) return false;
  element.name = mxmlGetElement(node);
  for (mxml_node_t* child = mxmlGetFirstChild(node); child != nullptr;
       child = mxmlGetNextSibling(child)) {
    if (mxmlGetType(child) == MXML_OPAQUE) {
      const char* piece = mxmlGetOpaque(child);
      if (piece != nullptr) element.text += piece;
    } else if (const char* section = CDataText(child)) {
      element.text += section;
    } else if (IsDocumentElement(child)) {
      element.children.emplace_back();
      if (!CopyElement(child, depth + 1, element.children.back())) return false;
    }
  }
  return true;
}

}  // namespace

bool ParseXmlDocument(const uint8_t* data, size_t size, XmlElement& root) {
  root = XmlElement{};
  if (data == nullptr || size == 0) return false;
  // Mini-XML reads a zero-terminated text; a zero byte inside the document
  // would silently end it early, so such a document is refused as malformed.
  if (std::memchr(data, 0, size) != nullptr) return false;
  std::string text(reinterpret_cast<const char*>(data), size);

  // Every top-level node is loaded under a container of our own, so a
  // comment before the root element does not hide it. Its name holds a space,
  // which no closing tag can: a document that closed the container would make
  // Mini-XML hang the nodes after it on nothing, and they would leak.
  Tree tree(mxmlNewElement(MXML_NO_PARENT, "document container"));
  if (!tree) return false;
  xmlErrorSeen = false;
  mxmlSetErrorCallback(NoteXmlError);
  bool loaded = mxmlLoadString(tree.get(), text.c_str(), MXML_OPAQUE_CALLBACK) != nullptr;
  if (!loaded || xmlErrorSeen) return false;
  // Mini-XML hangs what follows a declaration under it, so the walk descends.
  mxml_node_t* first = mxmlWalkNext(tree.get(), tree.get(), MXML_DESCEND);
  while (first != nullptr && !IsDocumentElement(first)) {
    first = mxmlWalkNext(first, tree.get(), MXML_DESCEND);
  }
  if (first == nullptr || !HasOneRoot(tree.get(), first) || !CopyElement(first, 1, root)) {
    root = XmlElement{};
    return false;
  }
  return true;
}

}  // namespace platform
