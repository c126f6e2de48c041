/*
 * Writes lists of entries to disk as archives, zip through libzip and tar from hand-made headers
 * compressed by zlib. A failed step is a fatal gtest assertion, which returns from the writer but
 * not from the test that called it.
 */
#include "tests/support/archive_builder.hpp"

#include <gtest/gtest.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <cstring>

namespace strell_test_support {

void write_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
    int error = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(za, nullptr) << "zip_open " << error;
    for (const auto& e : entries) {
        // The last argument 0 leaves the buffer with the caller. libzip reads it at zip_close, so
        // `entries` must stay unchanged until then.
        zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
        ASSERT_NE(src, nullptr);
        const zip_int64_t index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(index, 0) << zip_strerror(za);
        const auto i = static_cast<zip_uint64_t>(index);
        // The Unix mode sits in the upper 16 bits: 0100644 becomes 0x81A40000.
        if (e.mode) zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, *e.mode << 16);
        else zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_DOS, 0);
    }
    ASSERT_EQ(zip_close(za), 0);
}

std::string tar_record(const ArchiveEntry& e) {
    char h[512];
    std::memset(h, 0, sizeof h);
    std::snprintf(h, 100, "%s", e.name.c_str());
    std::snprintf(h + 100, 8, "%07o", static_cast<unsigned>(e.mode.value_or(0644) & 07777));
    std::snprintf(h + 108, 8, "%07o", 0u);
    std::snprintf(h + 116, 8, "%07o", 0u);
    // Only '0' entries carry data; for other types `content` is ignored.
    const std::size_t size = e.tar_type == '0' ? e.content.size() : 0;
    std::snprintf(h + 124, 12, "%011zo", size);
    std::snprintf(h + 136, 12, "%011o", 0u);
    h[156] = e.tar_type;
    std::snprintf(h + 157, 100, "%s", e.link.c_str());
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The checksum counts its own field as spaces, so it must be computed after every other field
    // is filled in.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    std::string out(h, sizeof h);
    if (size > 0) {
        out += e.content;
        // Pads to a whole block: 700 bytes get 324 zeros, and the outer modulo gives 1024 bytes
        // none.
        out.append((512 - size % 512) % 512, '\0');
    }
    return out;
}

void write_tar_gz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
    std::string tar;
    for (const auto& e : entries) tar += tar_record(e);
    // Two zero blocks mark the end of a tar.
    tar.append(1024, '\0');
    gzFile gz = gzopen(path.c_str(), "wb");
    ASSERT_NE(gz, nullptr);
    ASSERT_EQ(gzwrite(gz, tar.data(), static_cast<unsigned>(tar.size())), static_cast<int>(tar.size()));
    ASSERT_EQ(gzclose(gz), Z_OK);
}

}  // namespace strell_test_support
