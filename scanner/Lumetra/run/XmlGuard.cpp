#include "run/XmlGuard.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <utility>
#include <xalanc/Include/PlatformDefinitions.hpp>
#include <xalanc/XSLT/XSLTInputSource.hpp>
#include <xalanc/XSLT/XSLTResultTarget.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/framework/XMLElementDecl.hpp>
#include <xercesc/internal/XMLScanner.hpp>
#include <xercesc/parsers/XercesDOMParser.hpp>
#include <xercesc/sax/ErrorHandler.hpp>
#include <xercesc/sax/SAXException.hpp>
#include <xercesc/sax/SAXParseException.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/SecurityManager.hpp>
#include <xercesc/util/TransService.hpp>
#include <xercesc/util/XMLException.hpp>
#include <xercesc/validators/DTD/DTDAttDef.hpp>
#include <xercesc/validators/DTD/DTDElementDecl.hpp>
#include <xercesc/validators/DTD/DTDEntityDecl.hpp>

#include "Jotwell/Utilities.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// The installed files are small; anything this large is not one of them.
constexpr std::uint64_t kMaxInstalledBytes = std::uint64_t{16} << 20;

// Entity expansions one document may make. The report's texts use only the predefined
// entities, which do not count, and a document may declare none of its own; this bounds
// what an installed DTD's entities may multiply to.
constexpr XMLSize_t kEntityExpansionLimit = 1000;

// Xerces and Xalan are set up once, on first use, and taken down when the library goes.
// One document at a time: the transformer's set-up is not shared between threads.
class XmlEngine {
 public:
  static XmlEngine& Instance() {
    static XmlEngine engine;
    return engine;
  }
  std::mutex& Lock() { return m_Lock; }

 private:
  XmlEngine() {
    xercesc::XMLPlatformUtils::Initialize();
    xalanc::XalanTransformer::initialize();
  }
  ~XmlEngine() {
    xalanc::XalanTransformer::terminate();
    xercesc::XMLPlatformUtils::Terminate();
    xalanc::XalanTransformer::ICUCleanUp();
  }
  std::mutex m_Lock;
};

std::string Utf8(const XMLCh* text) {
  if (!text) return {};
  xercesc::TranscodeToStr utf8(text, "UTF-8");
  return std::string(reinterpret_cast<const char*>(utf8.str()), utf8.length());
}

// A text as the parser's UTF-16, owned.
class Wide {
 public:
  explicit Wide(std::string_view utf8)
      : m_Text(reinterpret_cast<const XMLByte*>(utf8.data()), utf8.size(), "UTF-8") {}
  const XMLCh* get() const { return m_Text.str(); }

 private:
  xercesc::TranscodeFromStr m_Text;
};

// The local file an absolute path or a file URL (no host, or "localhost") names, in
// lexically normal form; nullopt for anything else (relative names, other schemes, other
// hosts), which can never be an installed file.
std::optional<std::string> LocalFileOf(std::string_view id) {
  constexpr std::string_view kScheme = "file:";
  std::string path;
  if (id.size() >= kScheme.size() && platform::equalsFolded(id.substr(0, kScheme.size()), kScheme)) {
    std::string_view rest = id.substr(kScheme.size());
    if (rest.substr(0, 2) == "//") {
      rest.remove_prefix(2);
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos) return std::nullopt;
      const std::string_view host = rest.substr(0, slash);
      if (!host.empty() && !platform::equalsFolded(host, "localhost")) return std::nullopt;
      rest.remove_prefix(slash);
    }
    for (std::size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] != '%') {
        path += rest[i];
        continue;
      }
      const int high = i + 2 < rest.size() ? platform::hexDigit(rest[i + 1]) : -1;
      const int low = i + 2 < rest.size() ? platform::hexDigit(rest[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      path += static_cast<char>(high * 16 + low);
      i += 2;
    }
  } else {
    path = std::string(id);
  }
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
  return std::filesystem::path(path).lexically_normal().string();
}

// Keeps every error and warning of a parse countable, and the first error's text.
class CountingErrors : public xercesc::ErrorHandler {
 public:
  void warning(const xercesc::SAXParseException&) override {}
  void error(const xercesc::SAXParseException& e) override { Note(e); }
  void fatalError(const xercesc::SAXParseException& e) override { Note(e); }
  void resetErrors() override {}

  int Count() const { return m_nCount; }
  const std::string& First() const { return m_strFirst; }
  void Note(const std::string& text) {
    if (m_nCount++ == 0) m_strFirst = text;
  }

 private:
  void Note(const xercesc::SAXParseException& e) {
    Note(FormatText("%s (line %llu, column %llu)", Utf8(e.getMessage()).c_str(),
                    static_cast<unsigned long long>(e.getLineNumber()),
                    static_cast<unsigned long long>(e.getColumnNumber())));
  }

  int m_nCount = 0;
  std::string m_strFirst;
};

// The document as its errors name it.
std::string Named(const std::string& name) { return name.empty() ? "The document" : "'" + name + "'"; }

// Refuses what a document declares in its own DTD part (its internal subset, with all it
// pulls in) that could multiply its text: entities, general or parameter, and attribute
// defaults. The report and the style sheet declare none; a few bytes of them used many
// times would make a page of hundreds of megabytes within any limit on their count. The
// first one met ends the parse before anything it declares is used.
// It also refuses elements nested XmlGuard::kDepthLimit deep, as the parse reaches the
// first of them: the tree is never built deeper, and the transformer never sees it.
class GuardedParser : public xercesc::XercesDOMParser {
 public:
  explicit GuardedParser(std::string name) : m_strName(std::move(name)) {}

  // Why the parse was ended ("" it was not).
  const std::string& Refusal() const { return m_strRefusal; }
  // The file an external entity refused would have loaded, as the document named it.
  const std::string& DeclaredFile() const { return m_strDeclaredFile; }

  void startIntSubset() override {
    m_bOwnDeclarations = true;
    XercesDOMParser::startIntSubset();
  }
  void endIntSubset() override {
    m_bOwnDeclarations = false;
    XercesDOMParser::endIntSubset();
  }
  void entityDecl(const xercesc::DTDEntityDecl& decl, const bool isPEDecl, const bool isIgnored) override {
    if (m_bOwnDeclarations || decl.getDeclaredInIntSubset()) {
      m_strDeclaredFile = Utf8(decl.getSystemId());
      Refuse("entities", (isPEDecl ? "%" : "") + Utf8(decl.getName()),
             "only the predefined ones may be used");
    }
    XercesDOMParser::entityDecl(decl, isPEDecl, isIgnored);
  }
  void attDef(const xercesc::DTDElementDecl& element, const xercesc::DTDAttDef& attribute,
              const bool ignoring) override {
    const xercesc::XMLAttDef::DefAttTypes type = attribute.getDefaultType();
    const bool hasDefault = type == xercesc::XMLAttDef::Default || type == xercesc::XMLAttDef::Fixed ||
                            type == xercesc::XMLAttDef::Required_And_Fixed;
    if (m_bOwnDeclarations && hasDefault)
      Refuse("attribute defaults", Utf8(attribute.getFullName()) + "\" of \"" + Utf8(element.getFullName()),
             "only the installation's DTD may give them");
    XercesDOMParser::attDef(element, attribute, ignoring);
  }

  void startElement(const xercesc::XMLElementDecl& element, const unsigned int urlId,
                    const XMLCh* const prefix, const xercesc::RefVectorOf<xercesc::XMLAttr>& attributes,
                    const XMLSize_t count, const bool isEmpty, const bool isRoot) override {
    const std::size_t outer = m_nDepth;
    if (++m_nDepth >= XmlGuard::kDepthLimit) RefuseDepth(element);
    XercesDOMParser::startElement(element, urlId, prefix, attributes, count, isEmpty, isRoot);
    // An empty element has no end of its own; whether the base ends it through
    // endElement or not, it is closed now.
    if (isEmpty) m_nDepth = outer;
  }
  void endElement(const xercesc::XMLElementDecl& element, const unsigned int urlId, const bool isRoot,
                  const XMLCh* const prefix) override {
    if (m_nDepth > 0) --m_nDepth;
    XercesDOMParser::endElement(element, urlId, isRoot, prefix);
  }

 private:
  [[noreturn]] void Refuse(const char* what, const std::string& declared, const char* rule) {
    m_strRefusal = Named(m_strName) + " declares " + what + " of its own (\"" + declared + "\"); " + rule;
    throw xercesc::SAXException(m_strRefusal.c_str());
  }
  [[noreturn]] void RefuseDepth(const xercesc::XMLElementDecl& element) {
    unsigned long long line = 0;
    unsigned long long column = 0;
    if (const xercesc::Locator* at = getScanner()->getLocator()) {
      line = at->getLineNumber();
      column = at->getColumnNumber();
    }
    m_strRefusal = FormatText(
        "%s nests its elements %zu levels deep (at \"%s\", line %llu, column %llu); a report and its style "
        "sheet need only a few, so it is not read further",
        Named(m_strName).c_str(), m_nDepth, Utf8(element.getFullName()).c_str(), line, column);
    throw xercesc::SAXException(m_strRefusal.c_str());
  }

  std::string m_strName;
  bool m_bOwnDeclarations = false;
  std::size_t m_nDepth = 0;  // elements open now, the root counting one
  std::string m_strRefusal;
  std::string m_strDeclaredFile;
};

}  // namespace

XmlGuard::XmlGuard(std::vector<std::string> installed) {
  for (const std::string& path : installed)
    if (auto file = LocalFileOf(path)) m_Installed.push_back(std::move(*file));
}

xercesc::InputSource* XmlGuard::resolveEntity(const XMLCh* /*publicId*/, const XMLCh* systemId) {
  const std::string id = Utf8(systemId);
  const std::optional<std::string> file = LocalFileOf(id);
  if (!file || std::find(m_Installed.begin(), m_Installed.end(), *file) == m_Installed.end()) {
    if (std::find(m_Refused.begin(), m_Refused.end(), id) == m_Refused.end()) m_Refused.push_back(id);
    throw xercesc::SAXException(("'" + id + "' is not one of the installation's own files").c_str());
  }
  std::optional<std::string> text = platform::readStoredFile(*file, kMaxInstalledBytes);
  if (!text) {
    const std::string why = platform::storedFileError(*file, platform::lastError(), kMaxInstalledBytes);
    throw xercesc::SAXException(("'" + id + "' cannot be read: " + why).c_str());
  }
  const std::string& kept = m_Served.emplace_back(std::move(*text));
  // The parser owns and deletes the source it is given.
  return new xercesc::MemBufInputSource(reinterpret_cast<const XMLByte*>(kept.data()), kept.size(), systemId);
}

int XmlGuard::Parse(const std::string& text, bool validate, std::string* firstError) {
  XmlEngine& engine = XmlEngine::Instance();
  std::lock_guard<std::mutex> hold(engine.Lock());
  return ParseLocked(text, "", "", validate, firstError);
}

int XmlGuard::ParseLocked(const std::string& text, const std::string& systemId, const std::string& name,
                          bool validate, std::string* firstError) {
  CountingErrors errors;
  std::string refusal;
  {
    GuardedParser parser(name);
    parser.setValidationScheme(validate ? xercesc::XercesDOMParser::Val_Always
                                        : xercesc::XercesDOMParser::Val_Never);
    // The DTD comes only through resolveEntity; should a resolver ever answer nothing,
    // the parser refuses instead of opening the name itself.
    parser.setLoadExternalDTD(true);
    parser.setDisableDefaultEntityResolution(true);
    parser.setEntityResolver(this);
    parser.setCreateEntityReferenceNodes(false);
    xercesc::SecurityManager limits;
    limits.setEntityExpansionLimit(kEntityExpansionLimit);
    parser.setSecurityManager(&limits);
    parser.setErrorHandler(&errors);
    const Wide id(systemId);
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), id.get());
    try {
      parser.parse(source);
    } catch (const xercesc::SAXException& e) {
      errors.Note(Utf8(e.getMessage()));
    } catch (const xercesc::XMLException& e) {
      errors.Note(Utf8(e.getMessage()));
    } catch (const xercesc::OutOfMemoryException&) {
      errors.Note("out of memory");
    }
    refusal = parser.Refusal();
    // What a refused external entity named was not loaded either: told like any file a
    // document may not load.
    const std::string& declared = parser.DeclaredFile();
    const std::optional<std::string> file = LocalFileOf(declared);
    const bool installed =
        file && std::find(m_Installed.begin(), m_Installed.end(), *file) != m_Installed.end();
    if (!declared.empty() && !installed &&
        std::find(m_Refused.begin(), m_Refused.end(), declared) == m_Refused.end())
      m_Refused.push_back(declared);
  }
  if (firstError) *firstError = refusal.empty() ? errors.First() : refusal;
  return errors.Count();
}

bool XmlGuard::Transform(const std::string& text, const std::string& name, const std::string& xslPath,
                         std::string& output, std::string& error) {
  const std::optional<std::string> xslFile = LocalFileOf(xslPath);
  if (!xslFile || std::find(m_Installed.begin(), m_Installed.end(), *xslFile) == m_Installed.end()) {
    error = "'" + xslPath + "' is not one of the installation's own files";
    return false;
  }
  // Read here, as a stored file, like everything else a transform loads.
  const std::optional<std::string> xsl = platform::readStoredFile(*xslFile, kMaxInstalledBytes);
  if (!xsl) {
    error = "'" + xslPath + "' cannot be read: " +
            platform::storedFileError(*xslFile, platform::lastError(), kMaxInstalledBytes);
    return false;
  }
  const std::string xslUrl = "file://" + *xslFile;

  XmlEngine& engine = XmlEngine::Instance();
  std::lock_guard<std::mutex> hold(engine.Lock());
  // The transformer's parser has no limit on entity expansion, nor a rule on what a
  // document declares: it is given only the very texts first read by one that refuses
  // what they may not load or declare.
  if (ParseLocked(text, "", name, false, &error) != 0) return false;
  if (ParseLocked(*xsl, xslUrl, xslPath, false, &error) != 0) return false;

  std::ostringstream html;
  xalanc::XalanTransformer transformer;
  // Refuses what the style sheet's includes, imports and document() calls name.
  transformer.setEntityResolver(this);
  std::istringstream xmlStream(text);
  std::istringstream xslStream(*xsl);
  xalanc::XSLTInputSource xslSource(&xslStream);
  // The style sheet's own name, for its relative references and its messages.
  const Wide xslId(xslUrl);
  xslSource.setSystemId(xslId.get());
  const int result =
      transformer.transform(xalanc::XSLTInputSource(&xmlStream), xslSource, xalanc::XSLTResultTarget(html));
  if (result != 0) {
    error = transformer.getLastError() ? transformer.getLastError() : "";
    return false;
  }
  output = html.str();
  return true;
}
