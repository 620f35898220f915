/*
 * The platform's XML reader on every system: the tree it gives for the
 * documents an object store sends, and a clear "no" for everything that is
 * not one well-formed document.
 */
#include "platform/xml.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Passes the length explicitly, so a zero byte inside the text reaches the parser instead of
// ending the input.
bool Parse(const std::string& text, platform::XmlElement& root) {
  return platform::ParseXmlDocument(reinterpret_cast<const uint8_t*>(text.data()), text.size(), root);
}

TEST(Xml, ReadsAnErrorBodyIntoItsElementsAndTexts) {
  platform::XmlElement root;
  ASSERT_TRUE(Parse("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<!-- the store's answer -->\n"
                    "<Error>\n  <Code>NoSuchKey</Code>\n  <Message>The specified key does not exist.</Message>\n"
                    "  <RequestId>5C3D</RequestId><Empty/>\n</Error>\n",
                    root));
  EXPECT_EQ(root.name, "Error");
  // The line breaks and indentation between the elements must not become children; only the four
  // elements count. Being an assertion, it also protects the indexing below.
  ASSERT_EQ(root.children.size(), 4u);
  EXPECT_EQ(root.children[0].name, "Code");
  EXPECT_EQ(root.children[0].text, "NoSuchKey");
  EXPECT_EQ(root.children[1].text, "The specified key does not exist.");
  EXPECT_EQ(root.children[2].name, "RequestId");
  EXPECT_EQ(root.children[3].name, "Empty");
  EXPECT_TRUE(root.children[3].text.empty());
}

TEST(Xml, ResolvesEntitiesAndJoinsTextPieces) {
  platform::XmlElement root;
  // The character reference U+4E2D is expected as its UTF-8 bytes E4 B8 AD. The text before and
  // after the child element ends up in one string, and the CDATA content joins it with its angle
  // brackets untouched.
  ASSERT_TRUE(Parse("<a>x &lt;&amp;&gt; &#x4E2D;<b/>y<![CDATA[<z>]]></a>", root));
  EXPECT_EQ(root.text, "x <&> \xE4\xB8\xAD" "y<z>");
}

TEST(Xml, RefusesWhatIsNotOneWellFormedDocument) {
  std::string tooDeep;
  // Running to the limit inclusive nests one element more than allowed: a limit of 3 would give
  // four. The second text stops at exactly the limit, and both are otherwise well formed, so depth
  // alone decides between them.
  for (int i = 0; i <= platform::XML_DEPTH_LIMIT; ++i) tooDeep += "<e>";
  for (int i = 0; i <= platform::XML_DEPTH_LIMIT; ++i) tooDeep += "</e>";
  std::string deepEnough;
  for (int i = 0; i < platform::XML_DEPTH_LIMIT; ++i) deepEnough += "<e>";
  for (int i = 0; i < platform::XML_DEPTH_LIMIT; ++i) deepEnough += "</e>";
  platform::XmlElement root;
  EXPECT_TRUE(Parse(deepEnough, root)) << "exactly the limit is kept";

  // The zero byte row gives its length of 10 because a string built from the bare literal would
  // stop at the zero and merely repeat the unclosed case.
  const struct {
    const char* why;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"text only", "just text"},
      {"unclosed", "<Error><Code>x</Code>"},
      {"mismatched", "<a><b></a></b>"},
      {"two roots", "<a/><b/>"},
      {"zero byte", std::string("<a>x\0y</a>", 10)},
      {"too deep", tooDeep},
      {"a document type", "<!DOCTYPE a [<!ENTITY e \"x\">]><a>&e;</a>"},
      {"undefined entity", "<a>&nope;</a>"},
      {"broken tag", "<a <b>"},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.why);
    // A name left in place makes the check below prove that a refused parse clears the element it
    // was given, rather than finding it empty by chance.
    root.name = "left over";
    EXPECT_FALSE(Parse(row.text, root));
    EXPECT_TRUE(root.name.empty() && root.children.empty());
  }
  // Differs from the empty row above, whose string still supplies a non-null pointer.
  EXPECT_FALSE(platform::ParseXmlDocument(nullptr, 0, root));
}

}  // namespace
