#pragma once
// The server side of the library: its classes for registration, the module's lock count
// and the message pump that lets a waiting client thread go on dispatching its messages.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

class CScanner;

// True for the DSP ids 1 to 3 (tagDSPIDs).
bool IsValidDSPId(int id);
// The longest FLASH key a client may name (the instrument keeps shorter ones).
inline constexpr std::size_t kMaxFlashKey = 255;
// A client's FLASH key as the C string the FLASH store takes; throws 600 for a key that
// holds a NUL (the instrument would get the part before it: another key) or is longer
// than kMaxFlashKey.
const char* FlashKeyArg(const std::string& key);
// The table's detail format `id` filled with the arguments, or "Missing message resource:
// %d" when the table has no such entry.
std::string FormatMessageResource(int id, ...);

// Installs PumpComMessages as the device model's pump (once; later calls do nothing).
void InstallMessagePump();
// Lets the calling thread's message loop (platform::com::SetThreadMessageLoop) dispatch
// what is waiting, then do its idle work; false when it met the quit message. Without a
// loop on the thread it does nothing and returns true.
bool PumpComMessages();

// A failure caught at the interface, as an error id; `text` is the failure's own text
// when it brought one (an exception that is not an error id), else empty.
struct CaughtError {
  int id = 0;
  std::string text;
};
// A failure of table id `id` that says more than the table's text: `text` is what the client
// is told (and the log), e.g. why a parameter was refused.
struct ErrorWithText {
  int id = 0;
  std::string text;
};
// Runs `body`: nullopt when it returned, else what it threw as an error id: an id as it
// is, an ErrorWithText as its id with its text, a PortStatus as 12000 + status, an
// allocation failure as 549, any other exception as 512 with its own text (an exception of
// the family with an id of the table as that id). Both automation objects build their
// method frames on it.
std::optional<CaughtError> CatchError(const std::function<void()>& body);

// One line of `points` 16-bit samples of the running scan into `samples` (two bytes a
// point); 600 for a missing buffer or a count that is not positive or does not fit.
void ReadScanLine(CScanner& scanner, std::int32_t points, std::uint16_t* samples);
// The browse result of one slot of `owner`'s browse; `barcode`, when not null, gets at most
// 49 characters and a NUL.
void ReadBrowseCarouselInfo(CScanner& scanner, const void* owner, int slot, std::int32_t* chipInSlot,
                            unsigned char* symbology, unsigned char* barcode);

// The error classes of CheckErrorCode: IScanLL's table is IScanCtrl's without the few
// ids only the scanning client meets (566, 650-653, 4161, 4162).
enum class ErrorClassTable { kScanCtrl, kScanLL };
bool IsErrorOfClass(int id, unsigned errorClass, ErrorClassTable table);
// `text`, the report of error `id`, with what the client should know beyond it: for a lock
// the manager refused, that another application is using the scanner.
std::string WithErrorNote(int id, std::string text);
// What the server's log says of error `id` reported as `text`: the report itself, but for the
// restart under a run (660) only what the server knows. Its report ends with a verdict on the
// slide ("not scanned") that the run alone can give: only the run knows whether the slide's
// scan data had all arrived (a restart met at the scan's end leaves it scanned), and it logs
// the verdict it gives.
std::string LoggedErrorText(int id, const std::string& text);
// The scanner a failed Connect asked for, as both automation objects name it in the
// failure's text: the one named, else the one this process is connected to, else (a lock
// refused) the one the manager listed first.
std::string ConnectTargetName(CScanner& scanner, const std::string& name, int id);
// The detail that names a scanner, "Scanner: %s.".
inline constexpr int kDetailScanner = 2000;
