/*
 * What every Windows test relies on from its surroundings, checked where the
 * tests run (under Wine, in the prefix of tests/wine/make-prefix):
 * - the resources each Windows program of the project carries: the manifest
 *   (invoker's rights, Windows 10 known, this processor) and the icon;
 * - the prefix: Windows 10, the local object store's test CA trusted, Wine's
 *   own fonts, the face "微软雅黑" drawn with real Chinese glyphs, windows not
 *   managed (no window manager to wait for).
 * A failure here points at the build or the prefix, not at the updater.
 */
#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_config.h"

namespace {

constexpr WORD kManifestResourceId = 1;  // CREATEPROCESS_MANIFEST_RESOURCE_ID
constexpr WORD kManifestResourceType = 24;  // RT_MANIFEST (the headers give it as narrow text)

std::string OwnManifest() {
  HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(kManifestResourceId),
                               MAKEINTRESOURCEW(kManifestResourceType));
  if (found == nullptr) {
    return "";
  }
  HGLOBAL loaded = LoadResource(nullptr, found);
  const char* bytes = static_cast<const char*>(LockResource(loaded));
  return std::string(bytes, SizeofResource(nullptr, found));
}

TEST(ManifestTest, AsksForInvokerRightsAndKnowsWindows10AndThisProcessor) {
  const std::string manifest = OwnManifest();
  ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST resource 1 in this program";
  EXPECT_NE(manifest.find(R"(level="asInvoker")"), std::string::npos);
  EXPECT_NE(manifest.find(R"(uiAccess="false")"), std::string::npos);
  // The supportedOS entry of Windows 10 and 11.
  EXPECT_NE(manifest.find("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"), std::string::npos);
#ifdef _WIN64
  EXPECT_NE(manifest.find(R"(processorArchitecture="amd64")"), std::string::npos);
#else
  EXPECT_NE(manifest.find(R"(processorArchitecture="x86")"), std::string::npos);
#endif
}

TEST(ManifestTest, VersionCallsReportWindows10) {
  // GetVersionExW answers 6.2 to a program that does not declare Windows 10,
  // and the prefix's own version shows through only if it is Windows 10.
  OSVERSIONINFOW version{};
  version.dwOSVersionInfoSize = sizeof version;
  ASSERT_TRUE(GetVersionExW(&version));
  EXPECT_EQ(version.dwMajorVersion, 10u);
  EXPECT_EQ(version.dwMinorVersion, 0u);
}

struct IconPixel {
  int x;
  int y;
  COLORREF colour;  // RGB
  BYTE alpha;
};

// Pixels of res/IDI_ICON1.bmp (64 x 64): the transparent corner, the dark
// panel, the white arrow and the green bar.
const IconPixel kIconPixels[] = {
    {0, 0, RGB(0, 0, 0), 0},
    {5, 30, RGB(21, 21, 21), 255},
    {32, 20, RGB(252, 252, 252), 255},
    {32, 48, RGB(0, 168, 0), 255},
};

// The icon's colour bitmap as 32-bit top-down BGRA rows.
std::vector<BYTE> IconPixels(HICON icon, int size) {
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) {
    return {};
  }
  BITMAPINFO format{};
  format.bmiHeader.biSize = sizeof format.bmiHeader;
  format.bmiHeader.biWidth = size;
  format.bmiHeader.biHeight = -size;
  format.bmiHeader.biPlanes = 1;
  format.bmiHeader.biBitCount = 32;
  format.bmiHeader.biCompression = BI_RGB;
  std::vector<BYTE> pixels(size * size * 4);
  HDC screen = GetDC(nullptr);
  const int rows = GetDIBits(screen, info.hbmColor, 0, size, pixels.data(), &format, DIB_RGB_COLORS);
  ReleaseDC(nullptr, screen);
  DeleteObject(info.hbmColor);
  DeleteObject(info.hbmMask);
  return rows == size ? pixels : std::vector<BYTE>{};
}

TEST(IconTest, LoadsAtEverySizeItHolds) {
  for (int size : {16, 32, 48, 64}) {
    SCOPED_TRACE(size);
    HICON icon = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), L"IDI_ICON1", IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr);
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bitmap{};
    GetObjectW(info.hbmColor, sizeof bitmap, &bitmap);
    EXPECT_EQ(bitmap.bmWidth, size);
    EXPECT_EQ(bitmap.bmHeight, size);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

TEST(IconTest, KeepsTheDrawingAndItsTransparency) {
  constexpr int kSize = 64;
  HICON icon = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), L"IDI_ICON1", IMAGE_ICON, kSize, kSize, 0));
  ASSERT_NE(icon, nullptr);
  const std::vector<BYTE> pixels = IconPixels(icon, kSize);
  DestroyIcon(icon);
  ASSERT_EQ(pixels.size(), size_t{kSize * kSize * 4});
  for (const IconPixel& expected : kIconPixels) {
    SCOPED_TRACE(testing::Message() << "pixel (" << expected.x << ", " << expected.y << ")");
    const BYTE* bgra = &pixels[(expected.y * kSize + expected.x) * 4];
    EXPECT_EQ(bgra[3], expected.alpha);
    if (expected.alpha != 0) {
      EXPECT_EQ(RGB(bgra[2], bgra[1], bgra[0]), expected.colour);
    }
  }
}

std::vector<BYTE> TestCaDer() {
  std::ifstream file(std::string(test_config::kTestPkiDir) + "/ca.pem", std::ios::binary);
  const std::string pem{std::istreambuf_iterator<char>(file), {}};
  DWORD length = 0;
  if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &length, nullptr,
                            nullptr)) {
    return {};
  }
  std::vector<BYTE> der(length);
  CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &length, nullptr,
                       nullptr);
  return der;
}

TEST(WinePrefixTest, TrustsTheTestCaInTheSystemRootStore) {
  const std::vector<BYTE> der = TestCaDer();
  ASSERT_FALSE(der.empty()) << "cannot read " << test_config::kTestPkiDir << "/ca.pem";
  PCCERT_CONTEXT testCa = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), der.size());
  ASSERT_NE(testCa, nullptr);
  HCERTSTORE root = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(root, nullptr);
  PCCERT_CONTEXT found =
      CertFindCertificateInStore(root, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, testCa, nullptr);
  EXPECT_NE(found, nullptr);
  if (found != nullptr) {
    CertFreeCertificateContext(found);
  }
  CertCloseStore(root, 0);
  CertFreeCertificateContext(testCa);
}

int CALLBACK NoteFamily(const LOGFONTW*, const TEXTMETRICW*, DWORD, LPARAM found) {
  *reinterpret_cast<bool*>(found) = true;
  return 0;
}

TEST(WinePrefixTest, HasWinesOwnFonts) {
  // Without the copy into windows\Fonts this Wine finds no Tahoma.
  LOGFONTW wanted{};
  wanted.lfCharSet = DEFAULT_CHARSET;
  wcscpy(wanted.lfFaceName, L"Tahoma");
  bool found = false;
  HDC dc = CreateCompatibleDC(nullptr);
  EnumFontFamiliesExW(dc, &wanted, NoteFamily, reinterpret_cast<LPARAM>(&found), 0);
  DeleteDC(dc);
  EXPECT_TRUE(found);
}

TEST(WinePrefixTest, ChineseFaceDrawsRealGlyphs) {
  // "更新完成" must map to glyphs of the substitute, not to the missing glyph.
  const wchar_t text[] = L"\u66f4\u65b0\u5b8c\u6210";
  for (const wchar_t* face : {L"\u5fae\u8f6f\u96c5\u9ed1", L"Microsoft YaHei"}) {
    SCOPED_TRACE(face == std::wstring(L"Microsoft YaHei") ? "Microsoft YaHei" : "微软雅黑");
    HDC dc = CreateCompatibleDC(nullptr);
    HFONT font = CreateFontW(-16, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                             DEFAULT_PITCH, face);
    HGDIOBJ previous = SelectObject(dc, font);
    WORD glyphs[4] = {};
    ASSERT_EQ(GetGlyphIndicesW(dc, text, 4, glyphs, GGI_MARK_NONEXISTING_GLYPHS), 4u);
    for (WORD glyph : glyphs) {
      EXPECT_NE(glyph, 0xFFFF);
    }
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    // A negative height asks for that character height: cell minus leading.
    EXPECT_EQ(metrics.tmHeight - metrics.tmInternalLeading, 16);
    SelectObject(dc, previous);
    DeleteObject(font);
    DeleteDC(dc);
  }
}

TEST(WinePrefixTest, WindowsAreNotManaged) {
  wchar_t value[8] = {};
  DWORD size = sizeof value;
  ASSERT_EQ(RegGetValueW(HKEY_CURRENT_USER, L"Software\\Wine\\X11 Driver", L"Managed",
                         RRF_RT_REG_SZ, nullptr, value, &size),
            ERROR_SUCCESS);
  EXPECT_STREQ(value, L"N");
}

}  // namespace
