/*
 * XML documents read with XmlLite (see xml.h), the system's pull parser,
 * over an in-memory stream of the document's bytes.
 *
 * mingw-w64 ships no import library for xmllite.dll, so the library is
 * loaded from the system folder at first use (never from the install folder,
 * where a planted DLL of that name could stand). Document type definitions
 * are refused (XmlLite's default, set here explicitly): an error body has
 * none, and a DTD could make entity expansion run away.
 *
 * Not every XmlLite is as strict as Windows' own: Wine's closes elements
 * left open at the end of the document, passes unknown entity references
 * through as text, and may report empty text nodes without end on a
 * truncated document. So the bytes are also checked here (MarkupScan): with
 * no DTD, the only entities are the five predefined ones and character
 * references, and outside comments, CDATA sections and processing
 * instructions "</" can only begin an end tag, so their count must equal the
 * end elements the reader reports. An empty text node is refused, and the
 * reader is given at most one node per byte of the document.
 */
#include "platform/xml.h"

#include <windows.h>
#include <objidl.h>
#include <shlwapi.h>
#include <xmllite.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win32/com_ptr.h"
#include "platform/win32/wide_text.h"

namespace platform {

namespace {

using win32::ComPtr;

using CreateXmlReaderCall = HRESULT(WINAPI*)(REFIID, void**, IMalloc*);

// XmlLite's reader factory, looked up once; null when the system lacks it.
CreateXmlReaderCall ReaderFactory() {
  static CreateXmlReaderCall factory = nullptr;
  static std::once_flag looked;
  std::call_once(looked, [] {
    wchar_t folder[MAX_PATH];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) {
      return;
    }
    HMODULE library = LoadLibraryW((std::wstring(folder, length) + L"\\xmllite.dll").c_str());
    if (library != nullptr) {
      factory = reinterpret_cast<CreateXmlReaderCall>(
          reinterpret_cast<void*>(GetProcAddress(library, "CreateXmlReader")));
    }
  });
  return factory;
}

// What the document's bytes say, outside comments, CDATA sections and
// processing instructions: how many end tags it has, and whether every
// entity reference is a predefined entity or a character reference.
struct MarkupScan {
  size_t endTags = 0;
  bool entitiesKnown = true;
};

bool IsPredefinedOrCharacterReference(std::string_view reference) {
  if (reference == "amp" || reference == "lt" || reference == "gt" || reference == "quot" ||
      reference == "apos") {
    return true;
  }
  if (reference.size() < 2 || reference[0] != '#') return false;
  const bool hexadecimal = reference[1] == 'x';
  std::string_view digits = reference.substr(hexadecimal ? 2 : 1);
  if (digits.empty()) return false;
  for (char c : digits) {
    const bool decimal = c >= '0' && c <= '9';
    const bool hex = decimal || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!(hexadecimal ? hex : decimal)) return false;
  }
  return true;
}

// The end of the section that starts at `at` with `open` and ends with
// `close`; the text's end when it is never closed (the reader refuses that).
size_t SkipSection(std::string_view text, size_t at, std::string_view open, std::string_view close) {
  const size_t end = text.find(close, at + open.size());
  return end == std::string_view::npos ? text.size() : end + close.size();
}

MarkupScan ScanMarkup(std::string_view text) {
  MarkupScan scan;
  for (size_t at = 0; at < text.size();) {
    const std::string_view rest = text.substr(at);
    if (rest.rfind("<!--", 0) == 0) {
      at = SkipSection(text, at, "<!--", "-->");
    } else if (rest.rfind("<![CDATA[", 0) == 0) {
      at = SkipSection(text, at, "<![CDATA[", "]]>");
    } else if (rest.rfind("<?", 0) == 0) {
      at = SkipSection(text, at, "<?", "?>");
    } else if (rest.rfind("</", 0) == 0) {
      ++scan.endTags;
      at += 2;
    } else if (rest.front() == '&') {
      const size_t semicolon = rest.find(';');
      scan.entitiesKnown = scan.entitiesKnown && semicolon != std::string_view::npos &&
                           IsPredefinedOrCharacterReference(rest.substr(1, semicolon - 1));
      ++at;
    } else {
      ++at;
    }
  }
  return scan;
}

std::string Utf8Of(const wchar_t* text, UINT length) {
  return text != nullptr ? win32::WideToUtf8(std::wstring_view(text, length)) : std::string();
}

// The elements from the root down to the one being read, built in place.
class TreeBuilder {
public:
  explicit TreeBuilder(XmlElement& root) : root_(root) {}

  size_t endElements = 0;  // as the reader reported them (<a/> has none)

  // A new element named `name`; false when it is a second root or too deep.
  bool Open(std::string name) {
    if (open_.empty()) {
      if (rootSeen_) return false;
      rootSeen_ = true;
      root_.name = std::move(name);
      open_.push_back(&root_);
      return true;
    }
    if (static_cast<int>(open_.size()) >= XML_DEPTH_LIMIT) return false;
    XmlElement& parent = *open_.back();
    parent.children.emplace_back();
    parent.children.back().name = std::move(name);
    open_.push_back(&parent.children.back());
    return true;
  }
  void Close() {
    if (!open_.empty()) open_.pop_back();
    ++endElements;
  }
  // Text outside the root element is whitespace or a fault the reader finds.
  void AddText(const std::string& text) {
    if (!open_.empty()) open_.back()->text += text;
  }
  bool Complete() const { return rootSeen_ && open_.empty(); }

private:
  XmlElement& root_;
  std::vector<XmlElement*> open_;  // pointers stay valid: only the last element gets children
  bool rootSeen_ = false;
};

bool OpenElement(IXmlReader* reader, TreeBuilder& tree) {
  const wchar_t* name = nullptr;
  UINT length = 0;
  if (FAILED(reader->GetQualifiedName(&name, &length)) || !tree.Open(Utf8Of(name, length))) {
    return false;
  }
  // <a/> has no end-element node of its own.
  if (reader->IsEmptyElement()) {
    tree.Close();
    --tree.endElements;
  }
  return true;
}

bool AddValue(IXmlReader* reader, XmlNodeType type, TreeBuilder& tree) {
  const wchar_t* value = nullptr;
  UINT length = 0;
  // A text node always holds at least one character; a CDATA section may
  // be empty.
  if (FAILED(reader->GetValue(&value, &length)) || (length == 0 && type != XmlNodeType_CDATA)) {
    return false;
  }
  tree.AddText(Utf8Of(value, length));
  return true;
}

// Reads every node; false at the first fault the reader reports, or when
// it reports more nodes than the document has bytes.
bool ReadTree(IXmlReader* reader, size_t size, TreeBuilder& tree) {
  for (size_t nodes = 0; nodes <= size; ++nodes) {
    XmlNodeType type = XmlNodeType_None;
    const HRESULT read = reader->Read(&type);
    if (read == S_FALSE) {
      return tree.Complete();  // the end of the document
    }
    if (read != S_OK) {
      return false;
    }
    bool ok = true;
    switch (type) {
    case XmlNodeType_Element: ok = OpenElement(reader, tree); break;
    case XmlNodeType_EndElement: tree.Close(); break;
    case XmlNodeType_Text:
    case XmlNodeType_CDATA:
    case XmlNodeType_Whitespace: ok = AddValue(reader, type, tree); break;
    default: break;  // the declaration, comments, processing instructions
    }
    if (!ok) {
      return false;
    }
  }
  return false;
}

}  // namespace

bool ParseXmlDocument(const uint8_t* data, size_t size, XmlElement& root) {
  root = XmlElement{};
  // A zero byte would be read as the end of a document by some readers and
  // not by others: it is refused here as malformed, whatever follows it.
  if (data == nullptr || size == 0 || size > UINT_MAX || std::memchr(data, 0, size) != nullptr) {
    return false;
  }
  CreateXmlReaderCall createReader = ReaderFactory();
  if (createReader == nullptr) {
    return false;
  }
  // SHCreateMemStream copies the bytes into the stream it makes.
  IStream* made = SHCreateMemStream(data, static_cast<UINT>(size));
  if (made == nullptr) {
    return false;
  }
  ComPtr<IStream> stream;
  *stream.Receive() = made;
  ComPtr<IXmlReader> reader;
  if (FAILED(createReader(__uuidof(IXmlReader), reinterpret_cast<void**>(reader.Receive()), nullptr))) {
    return false;
  }
  const MarkupScan scan = ScanMarkup(std::string_view(reinterpret_cast<const char*>(data), size));
  TreeBuilder tree(root);
  bool parsed =
      scan.entitiesKnown &&
      SUCCEEDED(reader->SetProperty(XmlReaderProperty_DtdProcessing, DtdProcessing_Prohibit)) &&
      SUCCEEDED(reader->SetInput(stream.get())) && ReadTree(reader.get(), size, tree) &&
      tree.endElements == scan.endTags;
  if (!parsed) {
    root = XmlElement{};
  }
  return parsed;
}

}  // namespace platform
