/*
 * Feeds short XML texts to XML_PARSER and checks both what it returns and where it stops reading.
 * Most tests wrap a text in Doc, step to an item with next(), then call one of the typed readers,
 * which act on the tag just read and consume the element when its name matches. The parser and the
 * reader beneath it share one position in the input, so the order of calls matters and a second
 * check on the same text needs a new Doc. Later tests cover size limits, skipping and copying of
 * elements, a full record loop over a file, and the entity escape functions, which need no parser.
 */
#include "parse.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "error_numbers.h"

namespace {

// A parser over a string, positioned on the first item.
class Doc {
public:
    // The text is copied into text_ first, so the bytes handed to init_buf_read stay alive as long
    // as the parser does, even when the argument was a temporary.
    explicit Doc(const std::string& text) : text_(text), xp(&mf) {
        mf.init_buf_read(text_.c_str());
    }
    // get_tag() returns true when there is no item to give, at the end of input or on overflow, so
    // the result is turned round here.
    bool next() { return !xp.get_tag(); }
    // What is left unread.
    std::string rest() const { return mf.read_buf; }

private:
    // Declared ahead of mf and xp, so it is built before them and destroyed after them.
    std::string text_;

public:
    MIOFILE mf;
    XML_PARSER xp;
};

// Leading and trailing blanks are stripped in plain text and in CDATA alike, but entities are
// decoded only in plain text: the CDATA case "&amp;" comes back as those five characters.
TEST(XmlParserTest, TextElementIsStrippedAndDecoded) {
    struct Case {
        const char* doc;
        const char* want;
    } cases[] = {
        {"<name>  some text  </name>", "some text"},
        {"<name>a &lt;b&gt; &amp; c</name>", "a <b> & c"},
        {"<name><![CDATA[ a<b & c ]]></name>", "a<b & c"},
        {"<name><![CDATA[&amp;]]></name>", "&amp;"},
        {"<name/>", ""},
        {"<name />", ""},
        {"<name></name>", ""},
    };
    // The buffers start as "untouched", so the three empty forms pass only if the reader really
    // stores an empty string.
    for (const Case& c : cases) {
        Doc d(c.doc);
        ASSERT_TRUE(d.next()) << c.doc;
        char buf[64] = "untouched";
        EXPECT_TRUE(d.xp.parse_str("name", buf, sizeof buf)) << c.doc;
        EXPECT_STREQ(buf, c.want) << c.doc;
        // The first call consumed the element, so the std::string reader needs a parser of its
        // own.
        Doc d2(c.doc);
        ASSERT_TRUE(d2.next());
        std::string s = "untouched";
        EXPECT_TRUE(d2.xp.parse_string("name", s)) << c.doc;
        EXPECT_EQ(s, c.want) << c.doc;
    }
}

// A typed reader asked for another name must read nothing and keep the current tag. That is what
// lets a caller try one reader after another on the same element, as the record loop near the end
// does.
TEST(XmlParserTest, OtherElementIsNotConsumed) {
    Doc d("<port>5</port>");
    ASSERT_TRUE(d.next());
    std::string rest = d.rest();
    char buf[16];
    std::string s;
    int i = 7;
    bool b = false;
    double x = 1;
    EXPECT_FALSE(d.xp.parse_str("name", buf, sizeof buf));
    EXPECT_FALSE(d.xp.parse_string("name", s));
    EXPECT_FALSE(d.xp.parse_int("name", i));
    EXPECT_FALSE(d.xp.parse_bool("name", b));
    EXPECT_FALSE(d.xp.parse_double("name", x));
    EXPECT_EQ(d.rest(), rest);
    // The tag found before the five refusals is still current, so the right name succeeds without
    // another next().
    EXPECT_TRUE(d.xp.parse_int("port", i));
    EXPECT_EQ(i, 5);
}

// A refused element leaves the caller's string as it was, so a default set beforehand survives
// malformed input.
TEST(XmlParserTest, MalformedTextElementIsRefused) {
    const char* docs[] = {
        "<name>abc<other>",            // wrong end tag
        "<name><x></name>",            // a tag for content
        "<name>abc",                   // input ends in the text
        "<name>ab<!-- c -->cd</name>", // a comment splits the text
    };
    for (const char* doc : docs) {
        Doc d(doc);
        ASSERT_TRUE(d.next());
        std::string s = "kept";
        EXPECT_FALSE(d.xp.parse_string("name", s)) << doc;
        EXPECT_EQ(s, "kept") << doc;
    }
}

// Only "-->" closes a comment: the first one holds both ">" and "--" and still runs on. "<!---->"
// is a complete, empty comment, and the commented-out <b> never shows up, so the item after </a>
// is <c>.
TEST(XmlParserTest, CommentsBetweenElementsAreInvisible) {
    Doc d("<!-- a > b -- c --><a>1</a><!----><!-- <b>2</b> -->\n<c>3</c>");
    int a = 0, c = 0;
    ASSERT_TRUE(d.next());
    ASSERT_TRUE(d.xp.parse_int("a", a));
    ASSERT_TRUE(d.next());
    EXPECT_TRUE(d.xp.parse_int("c", c));
    EXPECT_EQ(a, 1);
    EXPECT_EQ(c, 3);
    EXPECT_FALSE(d.next());
}

// The base follows the C prefixes, so 0x1F is 31 and 010 is 8. The whole text must be a number
// that fits 32 bits: 2147483647 is accepted, one more is refused. An empty pair reads as 0,
// whereas <n/> is refused.
TEST(XmlParserTest, IntegerElements) {
    struct Case {
        const char* doc;
        bool ok;
        int want;
    } cases[] = {
        {"<n>42</n>", true, 42},
        {"<n> -7 </n>", true, -7},
        {"<n>0x1F</n>", true, 31},
        {"<n>010</n>", true, 8},
        {"<n></n>", true, 0},
        {"<n/>", false, 0},
        {"<n>12abc</n>", false, 0},
        {"<n>1.5</n>", false, 0},
        {"<n>99999999999999999999</n>", false, 0},
        {"<n>2147483648</n>", false, 0},
        {"<n>-2147483649</n>", false, 0},
        {"<n>2147483647</n>", true, 2147483647},
        {"<n>5</m>", false, 0},
        {"<n>5", false, 0},
        {"<n><x/></n>", false, 0},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        ASSERT_TRUE(d.next());
        int v = -99;
        EXPECT_EQ(d.xp.parse_int("n", v), c.ok) << c.doc;
        // -99 is none of the expected values, so it shows that a refusal did not write to the
        // variable.
        EXPECT_EQ(v, c.ok ? c.want : -99) << c.doc;
    }
}

// Each block sits at the edge of a type: 2^63-1 fits a signed long and 2^63 does not, 2^64-1 fits
// the unsigned types and 2^64 does not. The expectations need a 64-bit long.
TEST(XmlParserTest, WideNumericElements) {
    {
        Doc d("<n>9223372036854775807</n>");
        ASSERT_TRUE(d.next());
        long v = 0;
        EXPECT_TRUE(d.xp.parse_long("n", v));
        EXPECT_EQ(v, 9223372036854775807L);
    }
    {
        Doc d("<n>9223372036854775808</n>");
        ASSERT_TRUE(d.next());
        long v = 3;
        EXPECT_FALSE(d.xp.parse_long("n", v));
        EXPECT_EQ(v, 3);
    }
    {
        Doc d("<n>0xFFFFFFFFFFFFFFFF</n>");
        ASSERT_TRUE(d.next());
        unsigned long long v = 0;
        EXPECT_TRUE(d.xp.parse_ulonglong("n", v));
        EXPECT_EQ(v, 0xFFFFFFFFFFFFFFFFULL);
    }
    {
        Doc d("<n>0x10000000000000000</n>");
        ASSERT_TRUE(d.next());
        unsigned long v = 3;
        EXPECT_FALSE(d.xp.parse_ulong("n", v));
        EXPECT_EQ(v, 3u);
    }
    {
        Doc d("<n></n>");
        ASSERT_TRUE(d.next());
        unsigned long v = 3;
        EXPECT_TRUE(d.xp.parse_ulong("n", v));
        EXPECT_EQ(v, 0u);
    }
}

// Same rules as for integers: trailing text such as "kg" and values beyond the range of a double,
// such as 1e999, are refused, and an empty pair gives 0.
TEST(XmlParserTest, DoubleElements) {
    struct Case {
        const char* doc;
        bool ok;
        double want;
    } cases[] = {
        {"<x>1.5</x>", true, 1.5},
        {"<x>-2e3</x>", true, -2000},
        {"<x></x>", true, 0},
        {"<x>1.5kg</x>", false, 0},
        {"<x>1e999</x>", false, 0},
        {"<x/>", false, 0},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        ASSERT_TRUE(d.next());
        double v = -99;
        EXPECT_EQ(d.xp.parse_double("x", v), c.ok) << c.doc;
        EXPECT_EQ(v, c.ok ? c.want : -99) << c.doc;
    }
}

// Unlike the numeric readers, parse_bool takes the bare tag <f/> as true and refuses the empty
// pair <f></f>. A number counts as true when it is not zero, so 0x10 is true, and the word "true"
// is refused.
TEST(XmlParserTest, FlagElements) {
    struct Case {
        const char* doc;
        bool ok;
        bool want;
    } cases[] = {
        {"<f/>", true, true},       {"<f />", true, true},      {"<f>1</f>", true, true},
        {"<f>0</f>", true, false},  {"<f>0x10</f>", true, true}, {"<f></f>", false, false},
        {"<f>true</f>", false, false}, {"<f>1</g>", false, false},
    };
    for (const Case& c : cases) {
        // Both starting values are tried because with one alone a refusal that stored that same
        // value would go unnoticed.
        for (bool start : {false, true}) {
            Doc d(c.doc);
            ASSERT_TRUE(d.next());
            bool v = start;
            EXPECT_EQ(d.xp.parse_bool("f", v), c.ok) << c.doc;
            EXPECT_EQ(v, c.ok ? c.want : start) << c.doc;
        }
    }
}

// parse_bool has to read past <f> to learn that the pair is empty, so although it returns false
// the end tag is gone and the next item is <g>.
TEST(XmlParserTest, EmptyFlagElementConsumesItsEndTag) {
    Doc d("<f></f><g>2</g>");
    ASSERT_TRUE(d.next());
    bool b = false;
    EXPECT_FALSE(d.xp.parse_bool("f", b));
    EXPECT_TRUE(d.xp.is_tag);
    ASSERT_TRUE(d.next());
    EXPECT_STREQ(d.xp.parsed_tag, "g");
}

// A slash after the tag name is taken out of the attribute text and put at the end of the name.
// For <flag a="1"/> that gives "flag/", the form of an empty element, but a slash inside a value
// counts too: href="x/y" gives the name "a/" and the text href="xy". The leading slash of </job>
// stays where it is.
TEST(XmlParserTest, AttributeTextAndSlashRule) {
    struct Case {
        const char* doc;
        const char* tag;
        const char* attr;
    } cases[] = {
        {"<venue name=\"home\">", "venue", "name=\"home\""},
        {"<a href=\"x/y\">", "a/", "href=\"xy\""},
        {"<flag a=\"1\"/>", "flag/", "a=\"1\""},
        {"<t  a = 1\tb>", "t", " a = 1\tb"},
        {"</job>", "/job", ""},
        {"<?xml version=\"1.0\"?>", "?xml", "version=\"1.0\"?"},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        // Starts non-empty so that the </job> case proves the buffer is cleared when a tag has no
        // attributes.
        char attr[64] = "x";
        ASSERT_FALSE(d.xp.get_tag(attr, sizeof attr)) << c.doc;
        EXPECT_TRUE(d.xp.is_tag);
        EXPECT_STREQ(d.xp.parsed_tag, c.tag) << c.doc;
        EXPECT_STREQ(attr, c.attr) << c.doc;
    }
}

// Eight bytes hold seven characters and the terminator, hence name="a. The cut is not an error,
// and the rest of the tag is still read, so the next item is <x>.
TEST(XmlParserTest, AttributeTextIsCutToItsBuffer) {
    Doc d("<venue name=\"a-long-venue-name\"><x>");
    char attr[8];
    ASSERT_FALSE(d.xp.get_tag(attr, sizeof attr));
    EXPECT_STREQ(d.xp.parsed_tag, "venue");
    EXPECT_STREQ(attr, "name=\"a");
    ASSERT_TRUE(d.next());
    EXPECT_STREQ(d.xp.parsed_tag, "x");
}

// One whole byte order mark is accepted, and only as the first bytes of the input: a second one, a
// partial one, or one after the declaration counts as stray text. White space and comments may
// come before the root tag, other text may not.
TEST(XmlParserTest, StartAfterOptionalByteOrderMarkAndDeclaration) {
    struct Case {
        const char* doc;
        bool ok;
    } cases[] = {
        {"<?xml version=\"1.0\" encoding=\"ISO-8859-1\" ?>\n<job>", true},
        {"<job>", true},
        {"\xEF\xBB\xBF<job>", true},
        {"\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<job>", true},
        {"\xEF\xBB\xBF \n<job>", true},
        {"\xEF\xBB\xBF\xEF\xBB\xBF<job>", false},
        {"\xEF\xBB<job>", false},
        {"<?xml version=\"1.0\"?>\xEF\xBB\xBF<job>", false},
        {"  <!-- c --> <job>", true},
        {"<?xml version=\"1.0\"?>text<job>", false},
        {"<other>", false},
        {"text<job>", false},
        {"", false},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        EXPECT_EQ(d.xp.parse_start("job"), c.ok) << c.doc;
    }
}

// Text is an item only when a "<" follows it. With the input ending first, get_aux() reports the
// end and the text is not delivered.
TEST(XmlParserTest, TextRunningToEndOfInputIsEndOfInput) {
    Doc d("<a>abc");
    ASSERT_TRUE(d.next());
    EXPECT_TRUE(d.xp.get_tag());
    char buf[16];
    Doc d2("tail text");
    EXPECT_EQ(d2.xp.get_aux(buf, sizeof buf, nullptr, 0), XML_PARSE_EOF);
}

// Stray text is trimmed but its entities stay encoded, since decoding belongs to the typed text
// readers. Callers must look at is_tag before they treat parsed_tag as a name.
TEST(XmlParserTest, StrayTextIsAnItem) {
    Doc d("<a> stray &amp; text <b>");
    ASSERT_TRUE(d.next());
    ASSERT_TRUE(d.next());
    EXPECT_FALSE(d.xp.is_tag);
    EXPECT_STREQ(d.xp.parsed_tag, "stray &amp; text");
    ASSERT_TRUE(d.next());
    EXPECT_TRUE(d.xp.is_tag);
    EXPECT_STREQ(d.xp.parsed_tag, "b");
}

// Lines are counted through comments, CDATA and text, so a message can say where an item
// began and where the input ended.
TEST(XmlParserTest, ItemsKnowTheLineTheyBeganOn) {
    // Laid out by line: <job> is on 2, the comment on 3 and 4, <a> and its text start on 5, </a>
    // is on 6, the CDATA section starts on 7, <b on 10 and <c> on 12.
    Doc d("<?xml version=\"1.0\"?>\n<job>\n  <!-- two\nlines -->\n  <a>x\ny</a>\n"
          "<![CDATA[\n]]>\n\n<b\n/>\n<c>");
    ASSERT_TRUE(d.xp.parse_start("job"));
    EXPECT_EQ(d.xp.item_line, 2);
    ASSERT_TRUE(d.next());
    EXPECT_STREQ(d.xp.parsed_tag, "a");
    EXPECT_EQ(d.xp.item_line, 5);
    ASSERT_TRUE(d.next());
    EXPECT_STREQ(d.xp.parsed_tag, "x\ny");
    EXPECT_EQ(d.xp.item_line, 5);
    ASSERT_TRUE(d.next());
    EXPECT_EQ(d.xp.item_line, 6);
    ASSERT_TRUE(d.next());  // the CDATA section
    EXPECT_EQ(d.xp.item_line, 7);
    ASSERT_TRUE(d.next());
    // The newline ends the name and the slash on the following line is then added to it.
    EXPECT_STREQ(d.xp.parsed_tag, "b/");
    EXPECT_EQ(d.xp.item_line, 10);
    ASSERT_TRUE(d.next());
    EXPECT_EQ(d.xp.item_line, 12);
    EXPECT_FALSE(d.next());
    // item_line keeps the start of the last item, while line is where reading stands, here the
    // last line of the input.
    EXPECT_EQ(d.xp.line, 12);
}

// Items longer than 246 characters but within the parser's buffer are returned cut and without an
// error, and reading goes on after the full item. Two names that agree in their first 246
// characters therefore look the same.
TEST(XmlParserTest, LongItemsAreCutTo246) {
    std::string name(300, 'n');
    Doc d("<" + name + ">" + std::string(4000, 't') + "<x>");
    ASSERT_TRUE(d.next());
    EXPECT_EQ(std::string(d.xp.parsed_tag), name.substr(0, 246));
    ASSERT_TRUE(d.next());
    EXPECT_FALSE(d.xp.is_tag);
    EXPECT_EQ(std::string(d.xp.parsed_tag), std::string(246, 't'));
}

// get_tag() gives the same true for an overflow as for the end of input; only get_aux() tells them
// apart. A buffer of 4 holds 3 characters and the terminator, so "abc" fits as text, while "abcd"
// overflows both as a name and as text.
TEST(XmlParserTest, OverflowReportsEndOfInput) {
    // 4095 characters fit parsed_tag; one more does not.
    Doc fits(std::string(4095, 't') + "<x>");
    EXPECT_TRUE(fits.next());
    Doc over(std::string(4096, 't') + "<x>");
    EXPECT_FALSE(over.next());
    Doc tag("<" + std::string(5000, 'n') + ">");
    EXPECT_FALSE(tag.next());

    char buf[4];
    Doc small("<abcd>");
    EXPECT_EQ(small.xp.get_aux(buf, sizeof buf, nullptr, 0), XML_PARSE_OVERFLOW);
    EXPECT_STREQ(buf, "abc");
    Doc data("abcd<x>");
    EXPECT_EQ(data.xp.get_aux(buf, sizeof buf, nullptr, 0), XML_PARSE_OVERFLOW);
    Doc data_fits("abc<x>");
    EXPECT_EQ(data_fits.xp.get_aux(buf, sizeof buf, nullptr, 0), XML_PARSE_DATA);
    EXPECT_STREQ(buf, "abc");
}

TEST(XmlParserTest, CdataThatDoesNotFitRunsToEndOfInput) {
    // With a buffer of 16 bytes the stored section holds 7 characters, "]]>" included.
    char buf[16];
    // "abcd" and its "]]>" make exactly 7; "abcde" makes 8. The marker takes up room while the
    // section is read but is not part of the result, and a section too long gives XML_PARSE_EOF,
    // not XML_PARSE_OVERFLOW.
    Doc fits("<![CDATA[abcd]]><x>");
    EXPECT_EQ(fits.xp.get_aux(buf, sizeof buf, nullptr, 0), XML_PARSE_CDATA);
    EXPECT_STREQ(buf, "abcd");
    Doc over("<![CDATA[abcde]]><x>");
    EXPECT_EQ(over.xp.get_aux(buf, sizeof buf, nullptr, 0), XML_PARSE_EOF);
}

TEST(XmlParserTest, NulByteEndsInput) {
    // The length is given because the constructor would otherwise stop at the NUL: 8 characters,
    // the NUL and 8 more are 17. A real file is used, since a Doc passes its text on as a C
    // string.
    std::string doc("<a>1</a>\0<b>2</b>", 17);
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fwrite(doc.data(), 1, doc.size(), f);
    // A stream must be repositioned between writing and reading, and the parser has to start at
    // the first byte.
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    int a = 0;
    ASSERT_FALSE(xp.get_tag());
    EXPECT_TRUE(xp.parse_int("a", a));
    EXPECT_EQ(a, 1);
    EXPECT_TRUE(xp.get_tag());
    fclose(f);
}

// The limit of 262144 bytes includes the terminator, so 262143 characters fit. One more is
// refused, and the string keeps its earlier value.
TEST(XmlParserTest, ParseStringHolds256KiB) {
    std::string big(262143, 'x');
    Doc d("<s>" + big + "</s>");
    ASSERT_TRUE(d.next());
    std::string s;
    EXPECT_TRUE(d.xp.parse_string("s", s));
    EXPECT_EQ(s.size(), big.size());

    Doc too_big("<s>" + big + "y</s>");
    ASSERT_TRUE(too_big.next());
    s = "kept";
    EXPECT_FALSE(too_big.xp.parse_string("s", s));
    EXPECT_EQ(s, "kept");
}

TEST(XmlParserTest, ParseStringCdataLimitCountsItsEndMarker) {
    // The section is stored after the 8-character prefix's room, "]]>" included.
    std::string fits(262144 - 9 - 3, 'c');
    // Here 262132 characters and the 3 of "]]>" are 262135, which is 262144 less 9, the same 9 by
    // which a 16-byte buffer shrinks to 7. A single further character is refused.
    Doc d("<s><![CDATA[" + fits + "]]></s>");
    ASSERT_TRUE(d.next());
    std::string s;
    EXPECT_TRUE(d.xp.parse_string("s", s));
    EXPECT_EQ(s.size(), fits.size());
    Doc over("<s><![CDATA[" + fits + "c]]></s>");
    ASSERT_TRUE(over.next());
    EXPECT_FALSE(over.xp.parse_string("s", s));
}

// Ten characters do not fit 8 bytes, so the call fails instead of returning a shortened value.
// What the buffer then holds is left open, except that it is terminated.
TEST(XmlParserTest, ParseStrCutsNothingSilently) {
    Doc d("<s>0123456789</s>");
    ASSERT_TRUE(d.next());
    char buf[8];
    EXPECT_FALSE(d.xp.parse_str("s", buf, sizeof buf));
    EXPECT_LT(strlen(buf), sizeof buf);
}

// Start and end tags of the same name are counted, so the inner </extra> does not end the skip,
// nor does the one inside the comment. The name passed in is the parser's own buffer, which
// reading on overwrites, so the skip must still know the name it began with.
TEST(XmlParserTest, SkipUnexpectedBalancesNestedSameName) {
    Doc d("<extra><extra>x</extra><y/><!-- </extra> --><z a='1'>q</z></extra><next>");
    ASSERT_TRUE(d.next());
    ASSERT_STREQ(d.xp.parsed_tag, "extra");
    d.xp.skip_unexpected(d.xp.parsed_tag, false, "test");
    EXPECT_EQ(d.rest(), "<next>");
}

// An empty element or an end tag has no content to skip, and reading on would swallow the element
// after it.
TEST(XmlParserTest, SkipUnexpectedOnEndOrEmptyTagReadsNothing) {
    for (const char* doc : {"<x/><next>", "</x><next>"}) {
        Doc d(doc);
        ASSERT_TRUE(d.next());
        d.xp.skip_unexpected(d.xp.parsed_tag, false, "test");
        EXPECT_EQ(d.rest(), "<next>") << doc;
    }
}

// With 200000 open tags and no end tag, a skip that recursed once per level could run out of
// stack. It has to end quietly at the end of input.
TEST(XmlParserTest, SkipUnexpectedSurvivesDeepNesting) {
    std::string doc;
    for (int i = 0; i < 200000; i++) doc += "<a>";
    Doc d(doc);
    ASSERT_TRUE(d.next());
    d.xp.skip_unexpected(d.xp.parsed_tag, false, "test");
    EXPECT_EQ(d.rest(), "");
}

TEST(XmlParserTest, SkipUnexpectedLogsWhenVerbose) {
    Doc d("<odd>1</odd>");
    ASSERT_TRUE(d.next());
    testing::internal::CaptureStderr();
    d.xp.skip_unexpected(d.xp.parsed_tag, true, "TEST_RECORD::parse");
    std::string err = testing::internal::GetCapturedStderr();
    // MatchesRegex compares the whole text, so a second line in the log would fail too.
    EXPECT_THAT(err, testing::MatchesRegex(
                         "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:]{8} \\([0-9]+\\): Unrecognized XML tag "
                         "'<odd>' in TEST_RECORD::parse; skipping\n"));
}

// The copy rebuilds the start tag without its attributes and trims the white space next to both
// tags, but what lies between is kept as it stands, even the comment that get_tag() would pass
// over.
TEST(XmlParserTest, CopyElementKeepsContentVerbatim) {
    struct Case {
        const char* doc;
        int rc;
        const char* want;
    } cases[] = {
        {"<p a=\"1\">\n  <x>1</x> <!-- c -->\n</p>", 0, "<p><x>1</x> <!-- c --></p>"},
        {"<flag/>", 0, "<flag/>"},
        {"</p>", ERR_XML_PARSE, nullptr},
        {"<p>no end", ERR_XML_PARSE, nullptr},
    };
    for (const Case& c : cases) {
        Doc d(c.doc);
        ASSERT_TRUE(d.next());
        std::string out;
        EXPECT_EQ(d.xp.copy_element(out), c.rc) << c.doc;
        if (c.want) {
            EXPECT_EQ(out, c.want) << c.doc;
        }
    }
}

TEST(XmlParserTest, CopyElementWindowIs1023) {
    // Content plus "</p>" of exactly 1023 characters fits; one more does not.
    Doc fits("<p>" + std::string(1019, 'c') + "</p>");
    ASSERT_TRUE(fits.next());
    std::string out;
    EXPECT_EQ(fits.xp.copy_element(out), 0);
    EXPECT_EQ(out.size(), 3 + 1019 + 4u);
    Doc over("<p>" + std::string(1020, 'c') + "</p>");
    ASSERT_TRUE(over.next());
    EXPECT_EQ(over.xp.copy_element(out), ERR_XML_PARSE);
}

// The usual way to read a record: get_tag() moves on, the readers each try the current tag, and
// whatever none of them takes is skipped whole, so that the <k> inside <odd> is not mistaken for a
// field.
TEST(XmlParserTest, RecordLoopOverFile) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    fputs("<?xml version=\"1.0\"?>\n<rec>\n  <name>x &amp; y</name>\n  <odd><k>1</k></odd>\n"
          "  <port>0x50</port>\n  <on/>\n</rec>\n",
          f);
    rewind(f);
    MIOFILE mf;
    mf.init_file(f);
    XML_PARSER xp(&mf);
    ASSERT_TRUE(xp.parse_start("rec"));
    std::string name;
    int port = 0;
    bool on = false;
    // The loop also ends when the input runs out, so only this flag shows that the end tag was
    // seen.
    bool done = false;
    while (!xp.get_tag()) {
        // For text, parsed_tag holds content and not a name, and must not be compared with tag
        // names.
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/rec")) {
            done = true;
            break;
        }
        if (xp.parse_string("name", name)) continue;
        if (xp.parse_int("port", port)) continue;
        if (xp.parse_bool("on", on)) continue;
        xp.skip_unexpected(xp.parsed_tag, false, "test");
    }
    fclose(f);
    EXPECT_TRUE(done);
    EXPECT_EQ(name, "x & y");
    EXPECT_EQ(port, 80);
    EXPECT_TRUE(on);
}

// "<" and "&" become names; tab, newline and carriage return become numbers; other bytes below 32
// are dropped. Bytes from 128 up are escaped one at a time, so the two UTF-8 bytes of one letter
// give &#195;&#169;.
TEST(XmlEntityTest, EscapeTable) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"a&b<c>d\"e'f", "a&amp;b&lt;c>d\"e'f"},
        {"t\tn\nr\r", "t&#9;n&#10;r&#13;"},
        {"x\x01\x1fy\x7f", "xy\x7f"},
        {"\xc3\xa9", "&#195;&#169;"},
    };
    for (const Case& c : cases) {
        char out[128];
        xml_escape(c.in, out, sizeof out);
        EXPECT_STREQ(out, c.want) << c.in;
    }
    char out[64];
    non_ascii_escape("a&<\t\xff", out, sizeof out);
    EXPECT_STREQ(out, "a&<\t&#255;");
}

// The longest reference is 6 bytes: begun at 8 it ends at 14, and the terminator still fits. Plain
// letters go on until 9 are written, "&amp;" stops at 10 and "&#255;" at 12. A buffer under 8
// bytes gets the empty string.
TEST(XmlEntityTest, EscapeStopsBeforeTheEnd) {
    // With 16 bytes, characters are converted while at most 8 bytes are written.
    char out[16];
    memset(out, 'z', sizeof out);
    xml_escape("abcdefghijklmnop", out, sizeof out);
    EXPECT_STREQ(out, "abcdefghi");
    std::string amps(20, '&');
    xml_escape(amps.c_str(), out, sizeof out);
    EXPECT_STREQ(out, "&amp;&amp;");
    xml_escape("\xff\xff\xff\xff", out, sizeof out);
    EXPECT_STREQ(out, "&#255;&#255;");
    char tiny[4] = "zzz";
    xml_escape("abc", tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "");
}

// Decoding is a single pass, so "&amp;lt;" gives "&lt;" and not "<". Unknown names, names without
// ";" and hexadecimal references stay as they are. 321 is 256 + 65, hence "A".
TEST(XmlEntityTest, UnescapeTable) {
    struct Case {
        const char* in;
        const char* want;
    } cases[] = {
        {"&lt;&gt;&quot;&apos;&amp;", "<>\"'&"},
        {"&#65;", "A"},
        {"&#321;", "A"},          // low 8 bits
        {"&#65x;B", "AB"},        // the reference runs to the next ';'
        {"&#65 and then; end", "A end"},
        {"&#66", "B"},            // no ';' anywhere: ends with the digits
        {"&#66 &#67", "B C"},
        {"&quo; &amp &#x41; &#; &", "&quo; &amp &#x41; &#; &"},
        {"&amp;lt;", "&lt;"},
    };
    for (const Case& c : cases) {
        char buf[64];
        snprintf(buf, sizeof buf, "%s", c.in);
        xml_unescape(buf);
        EXPECT_STREQ(buf, c.want) << c.in;
        std::string s = c.in;
        xml_unescape(s);
        EXPECT_EQ(s, c.want) << c.in;
    }
}

TEST(XmlEntityTest, EscapedTextComesBack) {
    std::string text;
    for (int c = 1; c < 256; c++) {
        // These are the bytes xml_escape drops, so they could not come back.
        if (c < 32 && c != '\t' && c != '\n' && c != '\r') continue;
        text += static_cast<char>(c);
    }
    // Six bytes for each character is the longest reference, and the 8 extra keep the escape from
    // stopping early.
    std::string out(text.size() * 6 + 8, '\0');
    xml_escape(text.c_str(), out.data(), static_cast<int>(out.size()));
    // Going through c_str() leaves off the unused NUL bytes at the end of out.
    std::string back = out.c_str();
    xml_unescape(back);
    EXPECT_EQ(back, text);
}

}  // namespace
