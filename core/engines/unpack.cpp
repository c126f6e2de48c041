/*
 * Unpacks an engine archive flat into one folder: a file keeps just the last part of its path, so
 * of two entries with the same last part the later one wins. The archive's extension picks the zip
 * or the tar.gz reader, and both write through write_target, which sets the mode and closes the
 * descriptor. The zip side is also open to callers that choose entries and targets themselves.
 * Reading stops at the first error, and files written before it stay in place.
 */
#include "core/engines/unpack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "core/files/fsutil.hpp"
#include "core/platform/process.hpp"

namespace strell_core::engines {

namespace fs = std::filesystem;

namespace {

// Serves both as zlib's own buffer size and as the largest piece read_to hands to its sink.
constexpr std::size_t kGzipBuffer = 32 * 1024;
constexpr std::size_t kTarBlock = 512;
constexpr mode_t kRunnable = 0755;
constexpr mode_t kPlain = 0644;

// Both slashes separate on every platform, so an archive packed on Windows splits the same way
// here.
bool is_separator(char c) { return c == '/' || c == '\\'; }

// "C:" at the start (any ASCII letter), as Windows reads a drive.
bool has_drive(std::string_view name) {
    return name.size() >= 2 && name[1] == ':' &&
           ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z'));
}

CoreError io_error(int err) { return CoreError::io(std::error_code(err, std::generic_category())); }

// A file that couldn't be made or filled, named: a full disk says where.
CoreError write_error(const fs::path& target, std::error_code ec) { return fsutil::write_failure(target.string(), ec); }
CoreError write_error(const fs::path& target, int err) {
    return write_error(target, std::error_code(err, std::generic_category()));
}

// The entry's mode as the file should get it.
mode_t file_mode(std::optional<std::uint32_t> unix_mode) {
    // Only two modes come out. Missing or zero permission bits give 0755, so a program from an
    // archive that records no mode can still be started. Otherwise one execute bit is enough: 0750
    // becomes 0755, while 0640 has none and becomes 0644.
    if (!unix_mode || (*unix_mode & 0777) == 0) return kRunnable;
    return (*unix_mode & 0111) != 0 ? kRunnable : kPlain;
}

// Creates or truncates the file with `mode` (an existing file gets it too)
// and hands its descriptor to `fill`, which writes the content.
template <class Fill>
Result<void> write_target(const fs::path& target, mode_t mode, Fill&& fill) {
    // O_NOFOLLOW makes the open fail when the target is a symbolic link, so content can't land in
    // a file elsewhere through a link lying in the folder.
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0) return unexpected(write_error(target, errno));
    platform::UniqueFd owned(fd);
    // open() applies its mode only to a new file and cuts it by the umask; this call gives new and
    // existing files the exact mode.
    if (::fchmod(fd, mode) != 0) return unexpected(write_error(target, errno));
    return fill(fd);
}

// ---- zip ----

std::string zip_message(zip_error_t* error) { return zip_error_strerror(error); }

std::string zip_archive_message(zip_t* za) { return zip_message(zip_get_error(za)); }

}  // namespace

// Offers each regular entry to `pick` in archive order. No target skips the entry, and a target
// marked `last` ends the walk once it is written, leaving later entries unread.
Result<void> unpack_zip_entries(const fs::path& archive, const ZipPick& pick) {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(io_error(errno));
    int code = 0;
    zip_t* za = zip_fdopen(fd, 0, &code);
    // On success the archive owns the descriptor; on failure it is still ours and has to be closed
    // here.
    if (!za) {
        ::close(fd);
        zip_error_t error;
        zip_error_init_with_code(&error, code);
        std::string message = zip_message(&error);
        zip_error_fini(&error);
        return unexpected(CoreError::other("zip open: " + message));
    }
    // Discarding closes the archive without writing anything back, on every way out of the
    // function.
    struct Closer {
        zip_t* za;
        ~Closer() { zip_discard(za); }
    } closer{za};

    const zip_int64_t count = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const auto index = static_cast<zip_uint64_t>(i);
        const char* raw_name = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
        if (!raw_name) return unexpected(CoreError::other("zip entry: " + zip_archive_message(za)));
        ZipFileEntry file{platform::utf8_lossy(raw_name), std::nullopt};
        if (!file.name.empty() && is_separator(file.name.back())) continue;  // a folder

        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) != 0)
            return unexpected(CoreError::other("zip entry: " + zip_archive_message(za)));
        // Archives made on Unix keep the file mode in the upper 16 bits: 0x81ED0000 gives 0x81ED,
        // octal 100755. For other systems, or when those bits are zero, the mode stays unset.
        if (opsys == ZIP_OPSYS_UNIX && (attributes >> 16) != 0) file.unix_mode = attributes >> 16;
        if (file.unix_mode && (*file.unix_mode & 0xA000) == 0xA000) continue;  // a symbolic link
        // A name that leads out of the archive's root is passed over without an error, so `pick`
        // never gets to see it.
        if (!is_enclosed_name(file.name)) continue;
        const std::optional<ZipTarget> target = pick(file);
        if (!target) continue;

        zip_file_t* entry = zip_fopen_index(za, index, 0);
        if (!entry) return unexpected(CoreError::other("zip entry: " + zip_archive_message(za)));
        // Declared after the archive's closer and so destroyed first: the entry is closed while
        // its archive is still open.
        struct EntryCloser {
            zip_file_t* f;
            ~EntryCloser() { zip_fclose(f); }
        } entry_closer{entry};

        auto written = write_target(target->path, target->mode, [&](int out) -> Result<void> {
            std::array<char, 64 * 1024> buf;
            for (;;) {
                const zip_int64_t n = zip_fread(entry, buf.data(), buf.size());
                if (n < 0) return unexpected(CoreError::other("zip entry: " + zip_message(zip_file_get_error(entry))));
                if (n == 0) return {};
                if (auto ec = fsutil::write_all(out, std::string_view(buf.data(), static_cast<std::size_t>(n))))
                    return unexpected(write_error(target->path, ec));
            }
        });
        // The lambda reports read and write errors alike through `written`, so one test ends the
        // walk for a failure and for the last wanted entry.
        if (!written || target->last) return written;
    }
    return {};
}

namespace {

Result<void> unpack_zip(const fs::path& archive, const fs::path& dest) {
    // Takes every entry that has a usable file name and never sets `last`, so the whole archive is
    // read.
    return unpack_zip_entries(archive, [&dest](const ZipFileEntry& entry) -> std::optional<ZipTarget> {
        const std::string file = archive_file_name(entry.name);
        if (file.empty()) return std::nullopt;
        return ZipTarget{dest / file, file_mode(entry.unix_mode), false};
    });
}

// ---- gzip-compressed tar ----

class GzipReader {
public:
    explicit GzipReader(gzFile gz) : gz_(gz) {}
    ~GzipReader() { gzclose(gz_); }
    GzipReader(const GzipReader&) = delete;
    GzipReader& operator=(const GzipReader&) = delete;

    // Exactly `size` bytes, or the error (an end of the stream among them).
    Result<void> read_exact(char* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            // gzread takes an unsigned length but returns an int, so one call asks for at most 1
            // GiB and the loop gathers the rest.
            const int n = gzread(gz_, out + got, static_cast<unsigned>(std::min<std::size_t>(size - got, 1u << 30)));
            if (n < 0) return unexpected(stream_error());
            // Zero bytes can mean a plain end or a broken stream, and only gzerror tells them
            // apart. Here even a plain end is an error, because the caller still expects data.
            if (n == 0) {
                int code = Z_OK;
                gzerror(gz_, &code);
                if (code != Z_OK) return unexpected(stream_error());
                return unexpected(CoreError::other("the engine archive ends in the middle of an entry"));
            }
            got += static_cast<std::size_t>(n);
        }
        return {};
    }

    // Reads one block; none at a clean end of the stream.
    Result<bool> read_block(char* out) {
        const int n = gzread(gz_, out, kTarBlock);
        if (n < 0) return unexpected(stream_error());
        // Unlike in read_exact, an end of the stream is fine here: it falls between two blocks, so
        // an archive without closing zero blocks is accepted.
        if (n == 0) {
            int code = Z_OK;
            gzerror(gz_, &code);
            if (code != Z_OK) return unexpected(stream_error());
            return false;
        }
        // zlib would pass bytes that aren't gzip through as they are.
        if (gzdirect(gz_) == 1) return unexpected(CoreError::other("gzip: the engine archive isn't gzip-compressed"));
        // A short read is completed or refused. After 200 bytes, 312 more are required, and an end
        // of the stream there is an error.
        if (static_cast<std::size_t>(n) < kTarBlock) {
            auto rest = read_exact(out + n, kTarBlock - static_cast<std::size_t>(n));
            if (!rest) return unexpected(std::move(rest).error());
        }
        return true;
    }

    template <class Sink>
    Result<void> read_to(std::uint64_t size, Sink&& sink) {
        // Passes the content on in pieces, so a large entry never sits in memory whole: 70000
        // bytes arrive as 32768, 32768 and 4464. An error from the sink stops the reading at once.
        std::array<char, kGzipBuffer> buf;
        while (size > 0) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(size, buf.size()));
            auto r = read_exact(buf.data(), n);
            if (!r) return r;
            auto s = sink(std::string_view(buf.data(), n));
            if (!s) return s;
            size -= n;
        }
        return {};
    }

    // The stream is only read forwards, so skipped bytes are still decompressed and then dropped.
    Result<void> skip(std::uint64_t size) {
        return read_to(size, [](std::string_view) -> Result<void> { return {}; });
    }

private:
    CoreError stream_error() {
        int code = Z_OK;
        const char* text = gzerror(gz_, &code);
        // Z_ERRNO means the file read itself failed, and the reason is in errno rather than in
        // zlib's text.
        if (code == Z_ERRNO) return io_error(errno);
        return CoreError::other(std::string("gzip: ") + (text && *text ? text : "the stream is broken"));
    }

    gzFile gz_;
};

// A tar text field may fill its whole width without a closing NUL, so the scan is bounded by the
// size.
std::string field_text(const char* p, std::size_t size) {
    std::size_t n = 0;
    while (n < size && p[n] != '\0') ++n;
    return std::string(p, n);
}

// An octal number, or (high bit of the first byte set) a big-endian binary one.
std::optional<std::uint64_t> field_number(const char* p, std::size_t size) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // Binary form, used for values too large for the octal digits. The marker bit is masked off,
    // and a value with any of its top 8 bits set is refused before the shift would drop them.
    if (size > 0 && (u[0] & 0x80) != 0) {
        std::uint64_t v = u[0] & 0x7F;
        for (std::size_t i = 1; i < size; ++i) {
            if (v >> 56) return std::nullopt;
            v = (v << 8) | u[i];
        }
        return v;
    }
    std::size_t i = 0;
    while (i < size && (p[i] == ' ' || p[i] == '\0')) ++i;
    std::uint64_t v = 0;
    bool any = false;
    for (; i < size && p[i] >= '0' && p[i] <= '7'; ++i) {
        // Checked before the multiplication by 8, which could otherwise wrap. For scale, the
        // digits 0000644 give 6*64 + 4*8 + 4 = 420.
        if (v >> 60) return std::nullopt;
        v = v * 8 + static_cast<std::uint64_t>(p[i] - '0');
        any = true;
    }
    // After the digits only spaces and NULs may follow, so a field such as "12x" is refused
    // instead of being read as 10.
    for (; i < size; ++i)
        if (p[i] != ' ' && p[i] != '\0') return std::nullopt;
    // A blank field counts as zero, not as an error.
    if (!any) return 0;
    return v;
}

bool header_checksum_ok(const char* block) {
    const auto stored = field_number(block + 148, 8);
    if (!stored) return false;
    std::uint64_t sum = 0;
    // The sum is defined with the checksum field itself read as eight spaces. An all-zero block
    // would sum to 8 * 32 = 256 against a stored 0, which is why the caller looks for the end of
    // the archive before it checks this.
    for (std::size_t i = 0; i < kTarBlock; ++i)
        sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(block[i]);
    return sum == *stored;
}

// The path and link path records of a pax extended header.
void read_pax(std::string_view data, std::optional<std::string>& path, std::optional<std::string>& link) {
    // Each record is "<length> <key>=<value>" and a newline, and the length counts the whole
    // record, its own digits included. In "17 path=bin/tool" plus newline, the space is at 2, the
    // record is the 14 bytes after it, and 17 bytes are then removed.
    while (!data.empty()) {
        const auto space = data.find(' ');
        if (space == std::string_view::npos) return;
        std::size_t length = 0;
        for (char c : data.substr(0, space)) {
            if (c < '0' || c > '9') return;
            length = length * 10 + static_cast<std::size_t>(c - '0');
        }
        // A length that ends before the value or beyond the data stops the parsing; records read
        // up to there keep their effect.
        if (length <= space || length > data.size()) return;
        std::string_view record = data.substr(space + 1, length - space - 1);
        if (!record.empty() && record.back() == '\n') record.remove_suffix(1);
        const auto eq = record.find('=');
        if (eq != std::string_view::npos) {
            const auto key = record.substr(0, eq);
            if (key == "path") path = std::string(record.substr(eq + 1));
            else if (key == "linkpath") link = std::string(record.substr(eq + 1));
        }
        data.remove_prefix(length);
    }
}

Result<void> unpack_tar_gz(const fs::path& archive, const fs::path& dest) {
    const int fd = ::open(archive.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return unexpected(io_error(errno));
    gzFile gz = gzdopen(fd, "rb");
    if (!gz) {
        ::close(fd);
        return unexpected(io_error(ENOMEM));
    }
    // From here the reader owns the stream, and closing it closes the descriptor too. The buffer
    // size has to be set before the first read, or zlib refuses it.
    GzipReader in(gz);
    gzbuffer(gz, kGzipBuffer);

    // Names carried over from GNU long-name and pax records to the next entry.
    std::optional<std::string> next_path, next_link;
    std::array<char, kTarBlock> block;
    for (;;) {
        auto got = in.read_block(block.data());
        if (!got) return unexpected(std::move(got).error());
        if (!*got) return {};
        // A block of zeros marks the end, so whatever follows it is not read.
        if (std::all_of(block.begin(), block.end(), [](char c) { return c == '\0'; })) return {};
        if (!header_checksum_ok(block.data()))
            return unexpected(CoreError::other("the engine archive has a broken tar header"));
        const auto size = field_number(block.data() + 124, 12);
        if (!size) return unexpected(CoreError::other("the engine archive has a broken tar header"));
        const char type = block[156];
        // Content is padded to whole blocks: 700 bytes become (700 + 511) / 512 * 512 = 1024,
        // leaving 324 to skip, and 0 stays 0. The next header is found only if exactly this much
        // is consumed.
        const std::uint64_t padded = (*size + kTarBlock - 1) / kTarBlock * kTarBlock;

        if (type == 'L' || type == 'K' || type == 'x') {
            std::string data;
            // These entries are gathered in memory, so their claimed size is limited to 1 MiB
            // before anything is read.
            if (*size > (1u << 20)) return unexpected(CoreError::other("the engine archive has a broken tar header"));
            auto r = in.read_to(*size, [&](std::string_view piece) -> Result<void> {
                data.append(piece);
                return {};
            });
            if (!r) return r;
            if (auto s = in.skip(padded - *size); !s) return s;
            if (type == 'L') next_path = field_text(data.data(), data.size());
            else if (type == 'K') next_link = field_text(data.data(), data.size());
            else read_pax(data, next_path, next_link);
            continue;
        }

        std::string name = field_text(block.data(), 100);
        // The ustar format splits a long path: the front part sits in a prefix field of its own
        // and is put back before the name.
        if (std::memcmp(block.data() + 257, "ustar", 5) == 0) {
            const std::string prefix = field_text(block.data() + 345, 155);
            if (!prefix.empty()) name = prefix + "/" + name;
        }
        std::string link = field_text(block.data() + 157, 100);
        // A carried name replaces the header's shortened one and is cleared as it is taken, so it
        // applies to one entry only, even when that entry is then skipped.
        if (next_path) name = *std::exchange(next_path, std::nullopt);
        if (next_link) link = *std::exchange(next_link, std::nullopt);
        const auto mode = field_number(block.data() + 100, 8);

        const std::string file = archive_file_name(platform::utf8_lossy(name));
        if (!file.empty() && (type == '0' || type == '\0')) {
            const fs::path target = dest / file;
            // An unreadable or zero mode is passed as none, so file_mode makes the file runnable.
            auto written = write_target(target, file_mode(mode.value_or(0) != 0 ? mode : std::nullopt),
                                        [&](int out) -> Result<void> {
                                            return in.read_to(*size, [&](std::string_view piece) -> Result<void> {
                                                if (auto ec = fsutil::write_all(out, piece)) return unexpected(write_error(target, ec));
                                                return {};
                                            });
                                        });
            if (!written) return written;
            if (auto s = in.skip(padded - *size); !s) return s;
            continue;
        }
        // Links, folders and other types have their content consumed here, before the link
        // handling, so the stream stands at the next header whichever way the loop goes on.
        if (auto s = in.skip(padded); !s) return s;
        if (file.empty() || (type != '1' && type != '2')) continue;
        // Stands for another file of the archive: a copy of the one unpacked
        // under that name, when it came before.
        const std::string source = archive_file_name(platform::utf8_lossy(link));
        if (source.empty()) continue;
        // Errors of both calls are dropped, so a link that can't be copied doesn't fail the
        // archive. The copy is a full file, with no tie to its source.
        std::error_code ignored;
        fs::remove(dest / file, ignored);
        fs::copy_file(dest / source, dest / file, fs::copy_options::overwrite_existing, ignored);
    }
}

// Goes by the last extension in any letter case: "build.ZIP" counts, while ".zip" alone is a name
// without an extension and doesn't.
bool is_zip_name(const fs::path& archive) {
    const std::string name = archive.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "..") return false;
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    return ext.size() == 3 && (ext[0] == 'z' || ext[0] == 'Z') && (ext[1] == 'i' || ext[1] == 'I') &&
           (ext[2] == 'p' || ext[2] == 'P');
}

}  // namespace

// Reduces a path to its last part: "build\bin/tool" and "C:tool" both give "tool". A trailing
// separator, "." or "..", or a NUL in the last part gives an empty string, which callers treat as
// an entry to pass over.
std::string archive_file_name(std::string_view name) {
    if (has_drive(name)) name.remove_prefix(2);
    std::size_t start = name.size();
    while (start > 0 && !is_separator(name[start - 1])) --start;
    const std::string_view last = name.substr(start);
    if (last.empty() || last == "." || last == ".." || last.find('\0') != std::string_view::npos) return {};
    return std::string(last);
}

// Walks the parts and counts how deep the path is below its root. "a/../b" goes 1, 0, 1 and
// passes; "a/../../b" goes 1, 0, -1 and fails, even though a later part would climb back up.
bool is_enclosed_name(std::string_view name) {
    if (name.empty() || has_drive(name) || is_separator(name.front())) return false;
    if (name.find('\0') != std::string_view::npos) return false;
    int depth = 0;
    std::size_t i = 0;
    while (i <= name.size()) {
        std::size_t end = i;
        while (end < name.size() && !is_separator(name[end])) ++end;
        const std::string_view part = name.substr(i, end - i);
        if (part == "..") {
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        i = end + 1;
    }
    return true;
}

// An existing folder is fine and isn't emptied first: files of the same name are overwritten and
// others remain. Without a zip extension the archive is read as gzip, and read_block refuses it if
// it isn't.
Result<void> unpack_engine_archive(const fs::path& archive, const fs::path& dest) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return unexpected(CoreError::io(ec));
    if (is_zip_name(archive)) return unpack_zip(archive, dest);
    return unpack_tar_gz(archive, dest);
}

}  // namespace strell_core::engines
