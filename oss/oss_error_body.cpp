/*
 * The meaning of the store's error body; the XML itself is read by the
 * platform's parser.
 */
#include "oss/oss_error_body.h"

#include "platform/xml.h"

namespace oss {

namespace {

// The text of the first child element named `name`, cut to ERROR_FIELD_LIMIT.
std::string FieldText(const platform::XmlElement& root, const char* name) {
  for (const platform::XmlElement& child : root.children) {
    if (child.name == name) {
      return child.text.substr(0, ERROR_FIELD_LIMIT);
    }
  }
  return {};
}

}  // namespace

bool ParseErrorBody(const uint8_t* data, size_t size, ErrorBodyFields& fields) {
  fields = ErrorBodyFields{};
  if (data == nullptr || size == 0 || size > ERROR_BODY_LIMIT) return false;
  platform::XmlElement root;
  if (!platform::ParseXmlDocument(data, size, root) || root.name != "Error") return false;
  fields.code = FieldText(root, "Code");
  fields.message = FieldText(root, "Message");
  fields.requestId = FieldText(root, "RequestId");
  return true;
}

}  // namespace oss
