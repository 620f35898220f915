/*
 * Reading the store's XML error body with Mini-XML.
 */
#include "platform/linux/oss_error_body.h"

#include <mxml.h>

#include <cstring>
#include <memory>

namespace platform::oss {

namespace {

// Mini-XML reports parse errors on standard error by default; the updater
// keeps no log. Some faults (an element left open at the end) are reported
// while a tree still comes back, so any report marks the body malformed.
thread_local bool xmlErrorSeen = false;
void NoteXmlError(const char* /*message*/) { xmlErrorSeen = true; }

struct TreeDeleter {
  void operator()(mxml_node_t* node) const { mxmlDelete(node); }
};
using Tree = std::unique_ptr<mxml_node_t, TreeDeleter>;

// The text directly inside <name> under `root`, cut to ERROR_FIELD_LIMIT.
std::string ChildText(mxml_node_t* root, const char* name) {
  mxml_node_t* element = mxmlFindElement(root, root, name, nullptr, nullptr, MXML_DESCEND_FIRST);
  if (element == nullptr) return {};
  std::string text;
  for (mxml_node_t* child = mxmlGetFirstChild(element); child != nullptr;
       child = mxmlGetNextSibling(child)) {
    if (mxmlGetType(child) != MXML_OPAQUE) continue;
    const char* piece = mxmlGetOpaque(child);
    if (piece != nullptr) text += piece;
    if (text.size() >= ERROR_FIELD_LIMIT) break;
  }
  if (text.size() > ERROR_FIELD_LIMIT) text.resize(ERROR_FIELD_LIMIT);
  return text;
}

bool IsDocumentElement(mxml_node_t* node) {
  if (mxmlGetType(node) != MXML_ELEMENT) return false;
  const char* name = mxmlGetElement(node);
  return name != nullptr && name[0] != '?' && name[0] != '!';
}

}  // namespace

bool ParseErrorBody(const uint8_t* data, size_t size, ErrorBodyFields& fields) {
  fields = ErrorBodyFields{};
  if (data == nullptr || size == 0 || size > ERROR_BODY_LIMIT) return false;
  // Mini-XML reads a zero-terminated text; a zero byte inside the body would
  // silently end the document early, so such a body is refused as malformed.
  if (std::memchr(data, 0, size) != nullptr) return false;
  std::string text(reinterpret_cast<const char*>(data), size);

  // Every top-level node is loaded under a container of our own, so a
  // comment before the root element does not hide it. Its name holds a space,
  // which no closing tag can: a body that closed the container would make
  // Mini-XML hang the nodes after it on nothing, and they would leak.
  Tree tree(mxmlNewElement(MXML_NO_PARENT, "error body"));
  if (!tree) return false;
  xmlErrorSeen = false;
  mxmlSetErrorCallback(NoteXmlError);
  bool loaded = mxmlLoadString(tree.get(), text.c_str(), MXML_OPAQUE_CALLBACK) != nullptr;
  if (!loaded || xmlErrorSeen) return false;
  // The root element is the first element that is not the <?xml ...?>
  // declaration or a comment; Mini-XML hangs what follows a declaration
  // under it, so the walk descends.
  mxml_node_t* root = mxmlWalkNext(tree.get(), tree.get(), MXML_DESCEND);
  while (root != nullptr && !IsDocumentElement(root)) {
    root = mxmlWalkNext(root, tree.get(), MXML_DESCEND);
  }
  if (root == nullptr || std::strcmp(mxmlGetElement(root), "Error") != 0) return false;

  fields.code = ChildText(root, "Code");
  fields.message = ChildText(root, "Message");
  fields.requestId = ChildText(root, "RequestId");
  return true;
}

}  // namespace platform::oss
