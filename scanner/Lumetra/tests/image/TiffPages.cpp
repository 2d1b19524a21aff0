/*
 * Reads TIFF files back through libtiff and checks them against the image a slide scan must
 * produce. ReadTiff walks every directory and turns each scanline into a vector of 32-bit values.
 * A page whose reading stopped early keeps fewer rows than its length, and ImageDifference uses
 * that row count to catch short reads. ScanStatusOf reads only the first directory's scan record
 * tag and turns its two status fields into text.
 */
#include "TiffPages.h"

#include <tiffio.h>

#include <span>
#include <sstream>

#include "Tessary/TiffHandler.h"
#include "Tessary/TiffScanRecord.h"
#include "Tessary/TiffTags.h"

namespace lumetra_test {

// A file that cannot be opened gives an empty vector. Rows stop at the first scanline read error,
// so page.rows.size() can end up below page.length while the page is still returned.
std::vector<TiffPage> ReadTiff(const std::string& path, std::uint32_t samples) {
  std::vector<TiffPage> pages;
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return pages;
  do {
    TiffPage page;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &page.length);
    // Defaulted, so a page without the tag gets libtiff's default depth instead of staying 0.
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &page.bits);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(TIFFScanlineSize(tif)));
    for (std::uint32_t row = 0; row < page.length; ++row) {
      if (TIFFReadScanline(tif, buffer.data(), row, 0) < 0) break;
      std::vector<std::uint32_t> values;
      // A 16-bit page is read as one uint16 per pixel; any other depth is read as 32-bit words.
      if (page.bits == 16) {
        const auto* v = reinterpret_cast<const std::uint16_t*>(buffer.data());
        values.assign(v, v + page.width);
      } else {
        const auto* v = reinterpret_cast<const std::uint32_t*>(buffer.data());
        // With samples set, TiffHandler::UnPackBuffer unpacks the row's words into exactly
        // `samples` values; with 0, the first width words are copied unchanged.
        if (samples > 0) {
          values.resize(samples);
          TiffHandler::UnPackBuffer(v, values.data(), page.width, samples);
        } else {
          values.assign(v, v + page.width);
        }
      }
      page.rows.push_back(std::move(values));
    }
    pages.push_back(std::move(page));
  } while (TIFFReadDirectory(tif));
  TIFFClose(tif);
  return pages;
}

std::string ScanStatusOf(const std::string& path) {
  // Installed before TIFFOpen, which reads the first directory, so the scan record tag is known
  // when that directory is parsed.
  InstallTiffTagExtender();
  TIFF* tif = TIFFOpen(path.c_str(), "r");
  if (!tif) return {};
  std::string status;
  std::uint32_t count = 0;
  const std::uint8_t* bytes = nullptr;
  // Only a record of exactly kSize bytes is decoded; a missing tag or any other length leaves the
  // status empty.
  if (TIFFGetField(tif, kTagScanRecord, &count, &bytes) && bytes && count == TiffScanRecord::kSize) {
    const TiffScanRecord record =
        TiffScanRecord::Deserialize(std::span<const std::uint8_t, TiffScanRecord::kSize>(bytes, count));
    // The two status texts are joined directly, with no separator between them.
    status = TiffScanRecord::Text(record.scanStatus) + TiffScanRecord::Text(record.scanStatusMore);
  }
  TIFFClose(tif);
  return status;
}

std::string ImageDifference(const std::vector<TiffPage>& pages, const SlideScan& scan,
                            const SlideImage& want) {
  std::ostringstream out;
  // For example, a file with only a red page gives "1 pages instead of 2 (red, green)".
  if (pages.size() != 2) {
    out << pages.size() << " pages instead of 2 (red, green)";
    return out.str();
  }
  for (int channel : {0, 1}) {
    const TiffPage& page = pages[static_cast<std::size_t>(channel)];
    const char* name = channel == 0 ? "red" : "green";
    // Size, depth and rows read are all checked before any pixel, which keeps the row and pixel
    // indexing below inside the page.
    if (page.width != static_cast<std::uint32_t>(scan.pixels) ||
        page.length != static_cast<std::uint32_t>(scan.rows) || page.bits != 16 ||
        page.rows.size() != page.length) {
      out << "channel " << channel << " (" << name << "): " << page.width << " x " << page.length
          << " pixels of " << page.bits << " bits (" << page.rows.size() << " rows read) instead of "
          << scan.pixels << " x " << scan.rows << " of 16";
      return out.str();
    }
    for (int row = 0; row < scan.rows; ++row) {
      const auto& values = page.rows[static_cast<std::size_t>(row)];
      for (int p = 0; p < scan.pixels; ++p) {
        const long long expected = want.Pixel(channel, row, p);
        // The stored value widens to long long for the comparison, so an expected value below 0
        // never matches.
        if (values[static_cast<std::size_t>(p)] == expected) continue;
        out << "first difference: channel " << channel << " (" << name << ") row " << row << " pixel " << p
            << ": " << values[static_cast<std::size_t>(p)] << " instead of " << expected;
        return out.str();
      }
    }
  }
  return {};
}

}  // namespace lumetra_test
