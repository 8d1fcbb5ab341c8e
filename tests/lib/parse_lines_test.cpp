/*
 * Checks the helpers that pick values, attributes and whole elements out of XML-like text without
 * building a tree. The inputs are strings edited or searched in place, temporary streams made by
 * stream_of, and MIOFILE objects reading from memory. Besides the return code, the tests look at
 * what a failed call leaves in its output and at where the reader stands afterwards, since callers
 * go on reading from there. Small output buffers show where each helper cuts text or refuses it.
 */
#include "parse_lines.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "error_numbers.h"

namespace {

// A temporary stream holding `text`, positioned at its start.
FILE* stream_of(const std::string& text) {
    // tmpfile deletes its file when the stream is closed. If it fails, null goes back to the
    // caller.
    FILE* f = tmpfile();
    if (f) {
        fwrite(text.data(), 1, text.size(), f);
        rewind(f);
    }
    return f;
}

TEST(LineParseTest, ParseStrTakesTextAfterTheSearchText) {
    // The search text may stop short of the closing bracket: with "<venue" the value starts after
    // the next '>', past the attributes. "<name>" does not match "<names>", and a value with no
    // '<' after it is refused.
    struct Case {
        const char* buf;
        const char* tag;
        bool ok;
        const char* want;
    } cases[] = {
        {"<soft_link> ../../projects/x/file </soft_link>", "<soft_link>", true,
         "../../projects/x/file"},
        {"<a>x &amp; y</a>", "<a>", true, "x & y"},
        {"<venue name=\"home\">v</venue>", "<venue", true, "v"},
        {"<names>x</names>", "<name>", false, nullptr},
        {"<name", "<name", false, nullptr},
        {"<name>no end", "<name>", false, nullptr},
    };
    for (const Case& c : cases) {
        // The preset text shows that a failed call leaves the output as it was.
        char out[64] = "untouched";
        EXPECT_EQ(parse_str(c.buf, c.tag, out, sizeof out), c.ok) << c.buf;
        EXPECT_STREQ(out, c.ok ? c.want : "untouched") << c.buf;
    }
}

TEST(LineParseTest, ParseStrCutsBeforeStrippingAndDecoding) {
    // Eight bytes hold seven characters and the null. "   abcdefghij" is cut to "   abcd" and then
    // stripped to "abcd"; "a&amp;bcdef" is cut to "a&amp;b" and then decoded to "a&b".
    char out[8];
    EXPECT_TRUE(parse_str("<v>abcdefghijklmnopqrst</v>", "<v>", out, sizeof out));
    EXPECT_STREQ(out, "abcdefg");
    EXPECT_TRUE(parse_str("<v>   abcdefghij</v>", "<v>", out, sizeof out));
    EXPECT_STREQ(out, "abcd");
    EXPECT_TRUE(parse_str("<v>abc&amp;def</v>", "<v>", out, sizeof out));
    EXPECT_STREQ(out, "abc&amp");  // the cut reference is no entity any more
    EXPECT_TRUE(parse_str("<v>a&amp;bcdef</v>", "<v>", out, sizeof out));
    EXPECT_STREQ(out, "a&b");
}

TEST(LineParseTest, ParseStrIntoStringHolds1023) {
    std::string s = "kept";
    std::string text(2000, 'x');
    // The string form cuts a long value too and still returns true, so the caller gets no sign
    // that text was lost.
    EXPECT_TRUE(parse_str(("<v>" + text + "</v>").c_str(), "<v>", s));
    EXPECT_EQ(s, text.substr(0, 1023));
    s = "kept";
    EXPECT_FALSE(parse_str("<w>1</w>", "<v>", s));
    EXPECT_EQ(s, "kept");
}

TEST(LineParseTest, ParseBoolForms) {
    // An empty element means true, and otherwise the content is read as a number: "word" counts as
    // 0 and succeeds with false, while a number too large to represent fails.
    struct Case {
        const char* buf;
        bool ok;
        bool want;
    } cases[] = {
        {"<suspend_network/>", true, true},
        {"<suspend_network />", true, true},
        {"<suspend_network>0</suspend_network>", true, false},
        {"<suspend_network> 1</suspend_network>", true, true},
        {"<suspend_network>word</suspend_network>", true, false},
        {"<suspend_network>99999999999999999999999</suspend_network>", false, false},
        {"<other/>", false, false},
        {"suspend_network", false, false},
        {"<suspend_networks/>", false, false},
    };
    for (const Case& c : cases) {
        // Starting from the opposite value proves that a successful call really sets b.
        bool b = !c.want;
        EXPECT_EQ(parse_bool(c.buf, "suspend_network", b), c.ok) << c.buf;
        if (c.ok) {
            EXPECT_EQ(b, c.want) << c.buf;
        }
    }
    // Each form is a substring search, so it is found anywhere, also inside other text.
    bool b = false;
    EXPECT_TRUE(parse_bool("<x>text<flag/></x>", "flag", b));
    EXPECT_TRUE(b);
}

TEST(LineParseTest, ParseAttr) {
    char out[16] = "x";
    parse_attr("<venue name=\"home\">", "name", out, sizeof out);
    EXPECT_STREQ(out, "home");
    parse_attr("<venue name=\"a-very-long-venue\">", "name", out, 5);
    // A size of 5 leaves room for four characters and the null.
    EXPECT_STREQ(out, "a-ve");
    parse_attr("<venue name=\"open>", "name", out, sizeof out);
    EXPECT_STREQ(out, "");
    // parse_attr returns nothing to test here, so the old "x" has to be replaced by an empty
    // string to show that a missing attribute clears the output.
    strcpy(out, "x");
    parse_attr("<venue>", "name", out, sizeof out);
    EXPECT_STREQ(out, "");
}

// The start tag is not in the stream: the caller has already read that line, and dup_element puts
// it back at the front of the copy.
TEST(LineParseTest, DupElementCopiesLinesUntilEndTag) {
    FILE* f = stream_of("  <a>1</a>\n  <b>2</b>\n  <c>3</c>\n</project_preferences>\n<rest/>\n");
    ASSERT_NE(f, nullptr);
    char* p = nullptr;
    ASSERT_EQ(dup_element(f, "project_preferences", &p), 0);
    EXPECT_STREQ(p,
                 "<project_preferences>\n  <a>1</a>\n  <b>2</b>\n  <c>3</c>\n"
                 "</project_preferences>\n");
    free(p);
    char line[64];
    // The end tag's line is consumed, so reading continues with the line after it.
    ASSERT_NE(fgets(line, sizeof line, f), nullptr);
    EXPECT_STREQ(line, "<rest/>\n");
    fclose(f);

    f = stream_of("<a>1</a>\n");
    p = nullptr;
    EXPECT_EQ(dup_element(f, "project_preferences", &p), ERR_XML_PARSE);
    EXPECT_EQ(p, nullptr);
    fclose(f);
}

TEST(LineParseTest, StrcatdupAppends) {
    char* p = strdup("ab");
    ASSERT_EQ(strcatdup(p, "cd"), 0);
    EXPECT_STREQ(p, "abcd");
    free(p);
}

TEST(LineParseTest, CopyStream) {
    std::string text(5000, 'k');
    FILE* in = stream_of(text);
    FILE* out = tmpfile();
    ASSERT_NE(in, nullptr);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(copy_stream(in, out), 0);
    EXPECT_EQ(ftell(out), 5000);
    // The first copy read to the end of the input; without the rewind the second would have
    // nothing to write and could not fail.
    rewind(in);
    FILE* full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without buffering, each write reaches the device at once, so the error shows in fwrite and
    // not at a later flush.
    setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(copy_stream(in, full), ERR_FWRITE);
    fclose(full);
    fclose(in);
    fclose(out);
}

TEST(LineParseTest, DupElementContents) {
    FILE* f = stream_of("l1\nl2\n</x>\n");
    char* p = nullptr;
    ASSERT_EQ(dup_element_contents(f, "</x>", &p), 0);
    // Unlike dup_element, this copy has neither the start tag nor the end tag.
    EXPECT_STREQ(p, "l1\nl2\n");
    free(p);
    fclose(f);
    f = stream_of("l1\n");
    EXPECT_EQ(dup_element_contents(f, "</x>", &p), ERR_XML_PARSE);
    fclose(f);
}

TEST(LineParseTest, CopyElementContentsIntoBuffer) {
    char buf[10];
    FILE* f = stream_of("abc\nde\n</x>\n");
    // The two lines take seven characters plus the null, which fits in ten bytes.
    EXPECT_EQ(copy_element_contents(f, "</x>", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc\nde\n");
    fclose(f);

    // A line that does not fit is left out; the call then fails at the end tag.
    f = stream_of("abc\nlong line\nde\n</x>\n");
    EXPECT_EQ(copy_element_contents(f, "</x>", buf, sizeof buf), ERR_XML_PARSE);
    EXPECT_STREQ(buf, "abc\nde\n");
    fclose(f);

    f = stream_of("abc\n");
    EXPECT_EQ(copy_element_contents(f, "</x>", buf, sizeof buf), ERR_XML_PARSE);
    fclose(f);

    MIOFILE mf;
    mf.init_buf_read("abc\nde\n</x>\n");
    EXPECT_EQ(copy_element_contents(mf, "</x>", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "abc\nde\n");
    // The MIOFILE form stops at the first line that does not fit, where the FILE form reads on to
    // the end tag. So "de" is missing from the buffer here and is still unread.
    mf.init_buf_read("abc\nlong line\nde\n</x>\n");
    EXPECT_EQ(copy_element_contents(mf, "</x>", buf, sizeof buf), ERR_XML_PARSE);
    EXPECT_STREQ(buf, "abc\n");
    EXPECT_STREQ(mf.read_buf, "de\n</x>\n");
}

TEST(LineParseTest, CopyElementContentsIntoString) {
    // The FILE form finds the end tag in the middle of a line and keeps the text before it. The
    // string is replaced only on success.
    FILE* f = stream_of("  <a>1</a></prefs> after");
    std::string s;
    EXPECT_EQ(copy_element_contents(f, "</prefs>", s), 0);
    EXPECT_EQ(s, "  <a>1</a>");
    fclose(f);
    f = stream_of("no end");
    s = "kept";
    EXPECT_EQ(copy_element_contents(f, "</prefs>", s), ERR_XML_PARSE);
    EXPECT_EQ(s, "kept");
    fclose(f);

    MIOFILE mf;
    mf.init_buf_read("l1\nl2\n</prefs>\nafter\n");
    EXPECT_EQ(copy_element_contents(mf, "</prefs>", s), 0);
    EXPECT_EQ(s, "l1\nl2\n");
    mf.init_buf_read("l1\n");
    testing::internal::CaptureStderr();
    EXPECT_EQ(copy_element_contents(mf, "</prefs>", s), ERR_XML_PARSE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "copy_element_contents(): no end tag\n");
}

TEST(LineParseTest, InPlaceEdits) {
    // The array is larger than its text because the edits happen in place and may lengthen it:
    // "new value" is six characters longer than "old".
    char buf[128] = "<a><b>old</b><c>1</c></a>";
    replace_element_contents(buf, "<b>", "</b>", "new value");
    EXPECT_STREQ(buf, "<a><b>new value</b><c>1</c></a>");
    replace_element_contents(buf, "<zz>", "</b>", "x");
    EXPECT_STREQ(buf, "<a><b>new value</b><c>1</c></a>");

    EXPECT_TRUE(remove_element(buf, "<b>", "</b>"));
    EXPECT_STREQ(buf, "<a><c>1</c></a>");
    // With either tag missing, the text must stay unchanged.
    EXPECT_FALSE(remove_element(buf, "<c>", "</zz>"));
    EXPECT_STREQ(buf, "<a><c>1</c></a>");

    EXPECT_TRUE(str_replace(buf, "<c>1", "<c>22"));
    EXPECT_STREQ(buf, "<a><c>22</c></a>");
    EXPECT_FALSE(str_replace(buf, "<d>", "x"));
    EXPECT_TRUE(str_replace(buf, "<a>", ""));
    EXPECT_STREQ(buf, "<c>22</c></a>");
}

TEST(LineParseTest, StrReplaceKeeps4095OfTheRest) {
    std::string text = "X" + std::string(5000, 'r');
    // The result has 4097 characters, two new ones and 4095 of the old 5000. The buffer has room
    // for the full text as well.
    std::unique_ptr<char[]> buf(new char[6000]);
    strcpy(buf.get(), text.c_str());
    EXPECT_TRUE(str_replace(buf.get(), "X", "YY"));
    EXPECT_EQ(std::string(buf.get()), "YY" + std::string(4095, 'r'));
}

TEST(LineParseTest, ExtractVenue) {
    const char* prefs =
        "<a>1</a><venue name=\"home\"><a>2</a></venue><b>3</b><venue name=\"work\"><a>4</a>"
        "</venue><c>5</c>";
    char out[128];
    // A venue that exists gives only its own contents; an unknown one gives everything outside the
    // venue elements. In the last case the venue is never closed, so the output ends where it
    // starts.
    extract_venue(prefs, "home", out, sizeof out);
    EXPECT_STREQ(out, "<a>2</a>");
    extract_venue(prefs, "school", out, sizeof out);
    EXPECT_STREQ(out, "<a>1</a><b>3</b><c>5</c>");
    extract_venue(prefs, "school", out, 12);
    EXPECT_STREQ(out, "<a>1</a><b>");
    extract_venue("<a>1</a><venue name=\"x\"><b>", "school", out, sizeof out);
    EXPECT_STREQ(out, "<a>1</a>");
}

TEST(LineParseTest, SgetsNeedsANewline) {
    char text[] = "first line\nsecond\nlast";
    char* cursor = text;
    char buf[6];
    // Five characters fit, and the rest of the line is skipped, so the next call starts at
    // "second". A last line without a newline is not returned and the cursor stays on it.
    ASSERT_NE(sgets(buf, sizeof buf, cursor), nullptr);
    EXPECT_STREQ(buf, "first");
    ASSERT_NE(sgets(buf, sizeof buf, cursor), nullptr);
    EXPECT_STREQ(buf, "secon");
    EXPECT_EQ(sgets(buf, sizeof buf, cursor), nullptr);
    EXPECT_STREQ(cursor, "last");
}

TEST(LineParseTest, SkipUnrecognized) {
    // The rest column is what must remain unread. An element closed on its own line consumes
    // nothing more, while an open one reads through its end tag, or to the end of the input if
    // none matches.
    struct Case {
        const char* line;
        const char* following;
        int rc;
        const char* rest;
    } cases[] = {
        {"<a>1</a>\n", "<next/>\n", 0, "<next/>\n"},
        {"<a/>\n", "<next/>\n", 0, "<next/>\n"},
        {"<a>\n", "<b>1</b>\n</a>\n<next/>\n", 0, "<next/>\n"},
        {"<a x=\"1\">\n", "</a>\n", ERR_XML_PARSE, ""},  // attributes are part of the end tag
        {"no tag\n", "", ERR_XML_PARSE, ""},
        {"<a\n", "", ERR_XML_PARSE, ""},
    };
    for (const Case& c : cases) {
        char line[64];
        snprintf(line, sizeof line, "%s", c.line);
        MIOFILE mf;
        mf.init_buf_read(c.following);
        EXPECT_EQ(skip_unrecognized(line, mf), c.rc) << c.line;
        EXPECT_STREQ(mf.read_buf, c.rest) << c.line;
    }
}

}  // namespace
