#pragma once
// Every XML document this library parses or transforms goes through an XmlGuard, so that
// none loads an external entity or document beyond the installation's own files (the
// report's DTD and style sheet). The run report is read back from disk between entries,
// where anyone may replace it: what it declares must not bring another file's text onto
// its page, hold the window thread on a FIFO, or multiply its text. Neither the report nor
// its style sheet declares entities or attribute defaults of its own, so a document that
// does is refused. Nor does either nest its elements more than a few levels, so a document
// that nests them kDepthLimit deep is refused as the parse gets there: a replaced report
// nested many thousands deep would otherwise hold the transform's thread for seconds, and
// again at every entry.
#include <cstddef>
#include <deque>
#include <string>
#include <vector>
#include <xercesc/sax/EntityResolver.hpp>

class XmlGuard : public xercesc::EntityResolver {
 public:
  // Elements nested this many levels deep (the root is the first) end the parse. The report's
  // DTD fixes its depth at 4 (project, Corvane, message_logger, log) and the installed style
  // sheet nests 7; the margin leaves room for a style sheet a lab adapts, while a document
  // this shallow costs the transformer nothing.
  static constexpr std::size_t kDepthLimit = 64;

  // `installed`: absolute paths of the only files a document may load.
  explicit XmlGuard(std::vector<std::string> installed);
  XmlGuard(const XmlGuard&) = delete;
  XmlGuard& operator=(const XmlGuard&) = delete;

  // An installed file named by an absolute path or file URL is served from memory, read
  // as a stored file (a FIFO in its place holds nobody); anything else is refused, noted,
  // and ends the parse. Never leaves the parser to open a file itself.
  xercesc::InputSource* resolveEntity(const XMLCh* publicId, const XMLCh* systemId) override;

  // What was refused so far, as the documents named it, each once.
  const std::vector<std::string>& Refused() const { return m_Refused; }

  // Parses `text`, validating it against its DTD when `validate`. The number of errors
  // (a document that could not be read to its end counts at least one); the first one's
  // text goes to `firstError`, or why the document was refused when it was.
  int Parse(const std::string& text, bool validate, std::string* firstError = nullptr);

  // Transforms `text` (the file `name`, as errors name it) with the installed style sheet
  // at `xslPath` into `output`. False, with the reason in `error`, when the document or the
  // style sheet cannot be read, loads or declares what it may not, or when the transform
  // fails.
  bool Transform(const std::string& text, const std::string& name, const std::string& xslPath,
                 std::string& output, std::string& error);

 private:
  // `systemId` is what the parser resolves relative names against; `name` is how errors
  // name the document ("" the document).
  int ParseLocked(const std::string& text, const std::string& systemId, const std::string& name,
                  bool validate, std::string* firstError);

  std::vector<std::string> m_Installed;  // lexically normal absolute paths
  std::vector<std::string> m_Refused;
  // The texts of the installed files served, kept until the guard goes: the parser reads
  // them in place.
  std::deque<std::string> m_Served;
};
