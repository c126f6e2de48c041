// Forms and the preparation of uploads: boundaries, splitting, the file
// field, rebuilding, and what each sniffed format leads to.

#include "core/serve/audio/form.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "core/serve/audio/prepare.hpp"
#include "tests/support/audio_builders.hpp"

namespace {

namespace a = strell_core::serve::audio;
namespace b = strell_test_support::audio;

TEST(Form, BoundaryFromTheContentType) {
    struct Case {
        const char* content_type;
        std::optional<std::string> boundary;
    };
    // The parameter name is matched whole and without regard to case, spaces around the value are
    // dropped, and the first of two boundaries wins. An empty quoted value counts as no boundary
    // at all.
    const Case cases[] = {
        {"multipart/form-data; boundary=abc", "abc"},
        {"multipart/form-data; boundary=\"abc\"", "abc"},
        {"multipart/form-data; BOUNDARY = abc ", "abc"},
        {"multipart/form-data; charset=utf-8; boundary=x; boundary=y", "x"},
        {"multipart/form-data; boundary=\"\"", std::nullopt},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundaryx=abc", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(a::multipart_boundary(c.content_type), c.boundary) << c.content_type;
}

TEST(Form, SplitsPartsAndFailsWithoutTheClosingDelimiter) {
    // Text before the first delimiter belongs to no part, so the preamble must not show up among
    // the two.
    const std::string body = "preamble\r\n" + b::form_body({{"model", "whisper-1"}, {"file", "RIFF"}}, "xyz");
    auto parts = a::split_multipart(body, "xyz");
    ASSERT_TRUE(parts);
    ASSERT_EQ(parts->size(), 2u);
    // Headers are kept as raw text, without the line break that ends them; is_file_part reads them
    // in this form.
    EXPECT_EQ(parts->at(0).headers, "Content-Disposition: form-data; name=\"model\"");
    EXPECT_EQ(parts->at(0).body, "whisper-1");
    EXPECT_EQ(parts->at(1).body, "RIFF");

    // Leaves the last delimiter without its two closing dashes, as in an upload cut off near its
    // end. Every part is there, yet the split must fail, because the form can't be known to be
    // whole.
    const std::string open = body.substr(0, body.rfind("--xyz--")) + "--xyz";
    EXPECT_FALSE(a::split_multipart(open, "xyz"));
    EXPECT_FALSE(a::split_multipart(body, "other"));
    EXPECT_FALSE(a::split_multipart("--xyz\r\nno blank line", "xyz"));
}

TEST(Form, TheFileFieldIsNamedExactly) {
    struct Case {
        const char* headers;
        bool file;
    };
    // The parameter name ignores case but its value doesn't, so "File" is another field. A
    // filename of "file" must not match either, and with two Content-Disposition lines the first
    // decides.
    const Case cases[] = {
        {"Content-Disposition: form-data; name=\"file\"; filename=\"a.wav\"", true},
        {"content-disposition: form-data; NAME=\"file\"", true},
        {"Content-Disposition: form-data; name = file ", true},
        {"Content-Disposition: form-data; name=\"File\"", false},
        {"Content-Disposition: form-data; filename=\"file\"", false},
        {"Content-Type: audio/wav\r\nContent-Disposition: form-data; name=\"file\"", true},
        {"Content-Disposition: form-data; name=\"model\"\r\nContent-Disposition: form-data; name=\"file\"", false},
        {"Content-Type: audio/wav", false},
    };
    for (const Case& c : cases) EXPECT_EQ(a::is_file_part(c.headers), c.file) << c.headers;
}

TEST(Form, RebuildsAroundTheNewFileAndRedrawsABoundaryFoundInside) {
    const std::string body = b::form_body({{"model", "m"}, {"file", "old", "a.webm", "audio/webm"}}, "q");
    auto parts = a::split_multipart(body, "q");
    ASSERT_TRUE(parts);
    // "m" is the body of the model part, while "udi" occurs in headers alone, so the search has to
    // cover both. Taking from the list with at() makes a fourth draw throw.
    std::vector<std::string> drawn{"m", "udi", "fresh"};  // the first two occur in the parts
    std::size_t next = 0;
    auto built = a::build_multipart_drawing(*parts, 1, "WAVDATA", "audio.wav", "audio/wav",
                                            [&] { return drawn.at(next++); });
    EXPECT_EQ(next, 3u);
    EXPECT_EQ(built.content_type, "multipart/form-data; boundary=fresh");
    // The replaced part takes the new file name and type along with the new bytes; nothing of the
    // old file's headers is left.
    EXPECT_EQ(built.body,
              "--fresh\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nm\r\n"
              "--fresh\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
              "Content-Type: audio/wav\r\n\r\nWAVDATA\r\n--fresh--\r\n");

    // Eight redraws at most: the ninth boundary is taken as it is.
    next = 0;
    // Every draw gives a boundary that clashes, which would loop for ever without a limit. One
    // first draw and eight redraws make the nine calls counted below.
    auto stuck = a::build_multipart_drawing(*parts, 1, "WAVDATA", "audio.wav", "audio/wav", [&] {
        ++next;
        return std::string("m");
    });
    EXPECT_EQ(next, 9u);
    EXPECT_TRUE(std::regex_match(a::new_multipart_boundary(), std::regex("strell-audio-[0-9a-f]{32}")));
    // Two calls must differ, or a redraw after a clash would give the same boundary again.
    EXPECT_NE(a::new_multipart_boundary(), a::new_multipart_boundary());
}

TEST(Form, AFileWrittenInPlaceGivesTheSameFormAndItsWritersRefusal) {
    const std::string body = b::form_body({{"model", "m"}, {"file", "old", "a.webm", "audio/webm"}}, "q");
    auto parts = a::split_multipart(body, "q");
    ASSERT_TRUE(parts);
    using Written = strell_core::Expected<void, std::string>;
    // Makes a writer that appends to out instead of assigning, so that whatever stands there
    // already is kept.
    const auto writes = [](std::string text) {
        return [text](std::string& out) {
            out += text;
            return Written{};
        };
    };
    // Each drawer has its own copy of the list and its own place in it, hence mutable. Drawing
    // more often than the list allows throws, so the length of the list is part of the check.
    const auto draws = [](std::vector<std::string> boundaries) {
        return [boundaries, next = std::size_t{0}]() mutable { return boundaries.at(next++); };
    };
    // The form built from a finished file serves as the measure: writing the same bytes in place
    // must give an identical body.
    const auto copied = a::build_multipart_drawing(*parts, 1, "WAVDATA", "audio.wav", "audio/wav", draws({"fresh"}));
    auto in_place = a::build_multipart_around<std::string>(*parts, 1, "audio.wav", "audio/wav", 7,
                                                           writes("WAVDATA"), draws({"m", "fresh"}));
    ASSERT_TRUE(in_place);
    EXPECT_EQ(in_place->body, copied.body) << "a boundary found in the other parts is drawn again first";
    EXPECT_EQ(in_place->content_type, copied.content_type);

    // The written bytes hold the boundary: drawn again over a copy of them.
    auto redrawn = a::build_multipart_around<std::string>(*parts, 1, "audio.wav", "audio/wav", 7,
                                                          writes("WAV-fresh-DATA"), draws({"fresh", "new"}));
    // Here "fresh" passes the search of the other parts and clashes only once the file is written.
    // The size given is 7 while the writer adds 14 bytes, so that number doesn't limit what may be
    // written.
    ASSERT_TRUE(redrawn);
    EXPECT_EQ(redrawn->content_type, "multipart/form-data; boundary=new");
    auto reparts = a::split_multipart(redrawn->body, "new");
    ASSERT_TRUE(reparts);
    ASSERT_EQ(reparts->size(), 2u);
    // The file keeps its own "fresh" inside: changing the boundary must touch the delimiters and
    // not equal bytes in the audio.
    EXPECT_EQ((*reparts)[1].body, "WAV-fresh-DATA");

    // The error type is the caller's choice, a plain string here. What the writer gives as its
    // error has to come out unchanged, in place of a form.
    auto refused = a::build_multipart_around<std::string>(
        *parts, 1, "audio.wav", "audio/wav", 7,
        [](std::string&) { return Written(strell_core::unexpected(std::string("too long"))); }, draws({"fresh"}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "too long");
}

TEST(Prepare, SniffedFormatsPassOrAreRefused) {
    // One of the two labels is set in each case, and the loop picks its branch by whether format
    // is null.
    struct Case {
        std::string file;
        const char* format;  // sent on unchanged with this label, or refused
        const char* refused;
    };
    // The length is spelled out because the string holds zero bytes, at which a conversion from a
    // plain literal would stop.
    const std::string wav = std::string("RIFF\0\0\0\0WAVEfmt ", 16);
    // MP3 and AAC frames both start with 0xFF, so the second byte has to tell them apart. MP4 is
    // known by "ftyp" after a four-byte size, and the second MP4 case has a size that itself
    // starts with 0xFF. The empty and one-byte files check that short input is refused like other
    // unknown bytes.
    const Case cases[] = {
        {wav, "wav", nullptr},
        {"fLaC....", "flac", nullptr},
        {"ID3\x04", "mp3", nullptr},
        {"\xFF\xFB\x90\x00", "mp3", nullptr},
        {"\xFF\xF1\x50\x80", nullptr, "AAC"},
        {std::string("\0\0\0\x20" "ftypisom", 12), nullptr, "MP4"},
        {std::string("\xFF\x00\x00\x00" "ftypM4A ", 12), nullptr, "MP4"},
        {"x", nullptr, "a format Strell doesn't recognise"},
        {"", nullptr, "a format Strell doesn't recognise"},
        {"hello there", nullptr, "a format Strell doesn't recognise"},
    };
    for (const Case& c : cases) {
        // The part has a file name without an ending and no content type, so the format can come
        // from the bytes alone.
        const std::string body = b::form_body({{"model", "m"}, {"file", c.file, "a", std::nullopt}}, "BB");
        auto prepared = a::prepare_audio("multipart/form-data; boundary=BB", body);
        if (c.format) {
            ASSERT_TRUE(prepared) << c.format;
            EXPECT_EQ(prepared->format, c.format);
            // The body is compared byte for byte: a format that is passed on must not lead to a
            // rebuilt form or a new boundary.
            EXPECT_EQ(prepared->body, body);
            EXPECT_EQ(prepared->content_type, "multipart/form-data; boundary=BB");
            EXPECT_FALSE(prepared->converted);
        } else {
            ASSERT_FALSE(prepared) << c.refused;
            EXPECT_EQ(prepared.error().kind, a::AudioRefusal::Kind::Unsupported);
            EXPECT_EQ(prepared.error().text, c.refused);
        }
    }
}

TEST(Prepare, FormsItCannotReadGoOnUnchanged) {
    struct Case {
        std::string content_type;
        std::string body;
        const char* format;
    };
    // The second field is named "File", which is not the file field, so this form splits well and
    // still has nothing to convert.
    const std::string no_file = b::form_body({{"model", "m"}, {"File", "RIFF"}}, "BB");
    const Case cases[] = {
        {"multipart/form-data", b::form_body({{"file", "x"}}, "BB"), "no form"},
        {"multipart/form-data; boundary=\"\"", "whatever", "no form"},
        {"multipart/form-data; boundary=BB", "--BB\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nx\r\n--BB",
         "no form"},
        {"multipart/form-data; boundary=BB", no_file, "no file"},
    };
    for (const Case& c : cases) {
        auto prepared = a::prepare_audio(c.content_type, c.body);
        // A form that can't be read is a success with a label that says why, not a refusal; body
        // and content type come back just as they went in.
        ASSERT_TRUE(prepared) << c.format;
        EXPECT_EQ(prepared->format, c.format);
        EXPECT_EQ(prepared->body, c.body);
        EXPECT_EQ(prepared->content_type, c.content_type);
    }
}

TEST(Prepare, OpusInWebmAndOggBecomesOneWavPartInAFormOtherwiseKept) {
    const auto packets = b::opus_packets(3);
    const std::pair<std::string, const char*> uploads[] = {{b::webm_opus(packets), "webm-opus"},
                                                           {b::ogg_opus(packets), "ogg-opus"}};
    for (const auto& [file, label] : uploads) {
        // Two file parts: only the first is converted; the second stays.
        const std::string body = b::form_body({{"model", "whisper-1"},
                                               {"file", file, "rec.bin", "application/octet-stream"},
                                               {"file", "second"}},
                                              "BB");
        auto prepared = a::prepare_audio("multipart/form-data; boundary=BB", body);
        ASSERT_TRUE(prepared) << label;
        EXPECT_TRUE(prepared->converted);
        EXPECT_EQ(prepared->format, label);
        // The rebuilt form has a newly drawn boundary, so it is read back from the returned
        // content type instead of being written into the test.
        auto boundary = a::multipart_boundary(prepared->content_type);
        ASSERT_TRUE(boundary);
        auto parts = a::split_multipart(prepared->body, *boundary);
        ASSERT_TRUE(parts);
        ASSERT_EQ(parts->size(), 3u);
        EXPECT_EQ(parts->at(0).headers, "Content-Disposition: form-data; name=\"model\"");
        EXPECT_EQ(parts->at(0).body, "whisper-1");
        EXPECT_EQ(parts->at(1).headers,
                  "Content-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\nContent-Type: audio/wav");
        // A 44-byte header, then 3 packets of 320 samples (20 ms at 16 kHz) at 2 bytes each: 1,964
        // bytes for either container.
        EXPECT_EQ(parts->at(1).body.size(), 44u + 3 * 320 * 2);
        EXPECT_EQ(parts->at(1).body.substr(0, 4), "RIFF");
        EXPECT_EQ(parts->at(2).body, "second");
    }

    // A reader's refusal comes back as it is.
    const std::string vorbis = b::webm_file({b::WebmTrack{1, "A_VORBIS", 2, std::nullopt, std::nullopt}}, {"x"});
    auto refused = a::prepare_audio("multipart/form-data; boundary=BB", b::form_body({{"file", vorbis}}, "BB"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), a::AudioRefusal::unsupported("Vorbis in WebM", "WebM"));
}

}  // namespace
