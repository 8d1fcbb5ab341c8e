#include "str_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

TEST(StripWhitespace, RemovesBothEndsInPlaceAndKeepsHighBytes) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"  abc \t\r\n", "abc"}, {"\v\fa b\f", "a b"},       {"", ""},
        {" \t\n ", ""},          {"\xa0x\xa0", "\xa0x\xa0"},  // 0xa0 is no white space in the C
                                                              // locale
    };
    for (const Case& c : cases) {
        char buf[64];
        strcpy(buf, c.in);
        strip_whitespace(buf);
        EXPECT_STREQ(buf, c.out) << '[' << c.in << ']';
        std::string s = c.in;
        strip_whitespace(s);
        EXPECT_EQ(s, c.out) << '[' << c.in << ']';
    }
}

TEST(StrcpyOverlap, ShiftsTextLeftInsideOneBuffer) {
    char buf[] = "0123456789";
    strcpy_overlap(buf, buf + 3);
    EXPECT_STREQ(buf, "3456789");
}

TEST(StringSubstitute, ReplacesEveryOccurrence) {
    char out[64];
    EXPECT_EQ(string_substitute("a%Pb%P%P", out, sizeof(out), "%P", "xyz"), 0);
    EXPECT_STREQ(out, "axyzbxyzxyz");
    EXPECT_EQ(string_substitute("no match", out, sizeof(out), "%P", "xyz"), 0);
    EXPECT_STREQ(out, "no match");
    EXPECT_EQ(string_substitute("aaa", out, sizeof(out), "a", ""), 0);
    EXPECT_STREQ(out, "");
}

// The room rule: output so far plus target must stay below out_len - 1 before each step.
TEST(StringSubstitute, OverflowCutsTheOutputAndReportsIt) {
    char out[8];
    memset(out, 'Z', sizeof(out));
    // "ab" fits (2 + 3 < 7 at every step), at "c" 2 + 3 = 5 < 7 still, at "d" 3 + 3 = 6 < 7,
    // at "e" 4 + 3 = 7 is not below 7: cut after "abcd".
    EXPECT_EQ(string_substitute("abcdefg", out, sizeof(out), "%x", "123"), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(out, "abcd");

    // The third target would need 6 + 3 bytes: the first two stay, whole.
    memset(out, 'Z', sizeof(out));
    EXPECT_EQ(string_substitute("%x%x%x", out, sizeof(out), "%x", "123"), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(out, "123123");

    // At the edge: with an empty target, 4 bytes of text fill a 5-byte buffer, 5 do not.
    char small[5];
    EXPECT_EQ(string_substitute("abcd", small, sizeof(small), "%x", ""), 0);
    EXPECT_STREQ(small, "abcd");
    EXPECT_EQ(string_substitute("abcde", small, sizeof(small), "%x", ""), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(small, "abcd");
}

TEST(StringSubstitute, OneByteBufferHoldsOnlyTheEmptyText) {
    char out[1] = {'Z'};
    EXPECT_EQ(string_substitute("", out, sizeof(out), "%x", "1"), 0);
    EXPECT_STREQ(out, "");
    out[0] = 'Z';
    EXPECT_EQ(string_substitute("a", out, sizeof(out), "%x", ""), ERR_BUFFER_OVERFLOW);
    EXPECT_STREQ(out, "");
}

// An empty needle would match at every position without advancing.
TEST(StringSubstitute, EmptyNeedleCopiesTheText) {
    char out[16];
    EXPECT_EQ(string_substitute("abc", out, sizeof(out), "", "X"), 0);
    EXPECT_STREQ(out, "abc");
}

TEST(Split, PiecesBetweenDelimiters) {
    using V = std::vector<std::string>;
    EXPECT_EQ(split("a,,b,", ','), (V{"a", "", "b"}));
    EXPECT_EQ(split("a,b", ','), (V{"a", "b"}));
    EXPECT_EQ(split(",a", ','), (V{"", "a"}));
    EXPECT_EQ(split("abc", ','), (V{"abc"}));
    EXPECT_EQ(split("", ','), V{});
    EXPECT_EQ(split("x y", ' '), (V{"x", "y"}));
}

TEST(ParseCommandLine, QuotedWordsKeepTheirBlanks) {
    char line[] = "run \"a b\" 'c' d";
    char* argv[8];
    ASSERT_EQ(parse_command_line(line, argv), 4);
    EXPECT_STREQ(argv[0], "run");
    EXPECT_STREQ(argv[1], "a b");
    EXPECT_STREQ(argv[2], "c");
    EXPECT_STREQ(argv[3], "d");
    EXPECT_EQ(argv[4], nullptr);
}

TEST(ParseCommandLine, OtherQuoteInsideAQuotedWordAndAnUnclosedQuote) {
    char line[] = "  'say \"hi\"'\t\"it's\"   \"open end";
    char* argv[8];
    ASSERT_EQ(parse_command_line(line, argv), 3);
    EXPECT_STREQ(argv[0], "say \"hi\"");
    EXPECT_STREQ(argv[1], "it's");
    EXPECT_STREQ(argv[2], "open end");
    EXPECT_EQ(argv[3], nullptr);
}

TEST(ParseCommandLine, BlankLineHasNoWords) {
    char line[] = " \t \n";
    char* argv[2] = {line, line};
    EXPECT_EQ(parse_command_line(line, argv), 0);
    EXPECT_EQ(argv[0], nullptr);
}

TEST(IsValidFilename, RefusesParentsAbsolutePathsAndControlCharacters) {
    EXPECT_TRUE(is_valid_filename("vbox_job.xml"));
    EXPECT_TRUE(is_valid_filename("shared/out.txt"));
    EXPECT_TRUE(is_valid_filename("caf\xc3\xa9"));
    EXPECT_FALSE(is_valid_filename("../x"));
    EXPECT_FALSE(is_valid_filename("a/../b"));
    EXPECT_FALSE(is_valid_filename("/etc/x"));
    EXPECT_FALSE(is_valid_filename("a\tb"));
    EXPECT_FALSE(is_valid_filename("a\x7f"));
}

struct EscapeCase {
    std::string text;
    std::string one_line;          // one_line(text)
    std::string keeping_lines;     // escape_control_characters(text, true)
};

void PrintTo(const EscapeCase& c, std::ostream* os) {
    *os << ::testing::PrintToString(c.text);
}

class EscapeControlCharacters : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeControlCharacters, LeavesNoControlCharacterButKeptLineEnds) {
    const EscapeCase& c = GetParam();
    EXPECT_EQ(one_line(c.text), c.one_line);
    EXPECT_EQ(escape_control_characters(c.text, true), c.keeping_lines);
    // What was escaped once is left as it is.
    EXPECT_EQ(one_line(one_line(c.text)), c.one_line);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeControlCharacters,
    ::testing::Values(
        EscapeCase{"plain text, caf\xc3\xa9 \\ 100%", "plain text, caf\xc3\xa9 \\ 100%",
                   "plain text, caf\xc3\xa9 \\ 100%"},
        // A message's own line end goes; the lines inside it are kept, escaped.
        EscapeCase{"Done\n", "Done", "Done\n"},
        EscapeCase{"Done\r\n\n", "Done", "Done\\r\n\n"},
        EscapeCase{"a\n2027-01-01 00:00:00 (1): forged\nb",
                   "a\\n2027-01-01 00:00:00 (1): forged\\nb",
                   "a\n2027-01-01 00:00:00 (1): forged\nb"},
        EscapeCase{"over\rwritten\tx", "over\\rwritten\\tx", "over\\rwritten\\tx"},
        EscapeCase{"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07",
                   "\\x1b[2J\\x1b]0;title\\x07"},
        EscapeCase{std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f", "nul\\x00del\\x7f"},
        // C1 controls in UTF-8 (CSI, NEL); the letters beside them stay.
        EscapeCase{"\xc2\x9b" "2J \xc2\x85 \xc2\xa0 \xc3\x9b", "\\xc2\\x9b" "2J \\xc2\\x85 \xc2\xa0 \xc3\x9b",
                   "\\xc2\\x9b" "2J \\xc2\\x85 \xc2\xa0 \xc3\x9b"},
        EscapeCase{"\n", "", "\n"}, EscapeCase{"", "", ""}));

TEST(StripTranslation, RemovesMarkersOnly) {
    char buf[] = "_(\"Hello\") and _(\"bye\")!";
    strip_translation(buf);
    EXPECT_STREQ(buf, "Hello and bye!");
}

TEST(LfTerminate, AddsANewlineOnlyWhenMissing) {
    char* s = strdup("line");
    s = lf_terminate(s);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "line\n");
    char* same = lf_terminate(s);
    EXPECT_EQ(same, s);
    EXPECT_STREQ(same, "line\n");
    free(same);
    char* empty = lf_terminate(strdup(""));
    EXPECT_STREQ(empty, "\n");
    free(empty);
}

TEST(ParseSerialnum, SortsGroupsByKind) {
    char nuvix[64], vbox[64], other[64];
    parse_serialnum("[NUVIX|7.2.4][CUDA|GTX 980|1|4095MB][vbox|5.0.0][INTEL|HD|1]", nuvix, vbox,
                    other, sizeof(nuvix));
    EXPECT_STREQ(nuvix, "[NUVIX|7.2.4]");
    EXPECT_STREQ(vbox, "[vbox|5.0.0]");
    EXPECT_STREQ(other, "[CUDA|GTX 980|1|4095MB][INTEL|HD|1]");
}

TEST(ParseSerialnum, StopsAtMalformedTextAndCutsToFit) {
    char nuvix[16], vbox[16], other[16];
    strcpy(nuvix, "stale");
    parse_serialnum("NUVIX[vbox]", nuvix, vbox, other, sizeof(nuvix));
    EXPECT_STREQ(nuvix, "");
    EXPECT_STREQ(vbox, "");
    EXPECT_STREQ(other, "");

    parse_serialnum("[vbox|5][a]x[NUVIX]", nuvix, vbox, other, sizeof(nuvix));
    EXPECT_STREQ(vbox, "[vbox|5]");
    EXPECT_STREQ(other, "[a]");
    EXPECT_STREQ(nuvix, "");

    parse_serialnum("[0123456789][abcdefghij][unclosed", nuvix, vbox, other, sizeof(nuvix));
    EXPECT_STREQ(other, "[0123456789][ab");
}

TEST(StateNames, KnownValuesAndFallbacks) {
    EXPECT_STREQ(network_status_string(3), "reference site lookup pending");
    EXPECT_STREQ(network_status_string(4), "unknown");
    EXPECT_STREQ(rpc_reason_string(7), "Requested by project");
    EXPECT_STREQ(rpc_reason_string(0), "Unknown reason");
    EXPECT_STREQ(suspend_reason_string(32), "need disk space - check preferences");
    EXPECT_STREQ(suspend_reason_string(4100), "GUI not active");
    EXPECT_STREQ(suspend_reason_string(64), "unknown reason");
    EXPECT_STREQ(suspend_reason_string(3), "unknown reason");
    EXPECT_STREQ(run_mode_string(2), "according to prefs");
    EXPECT_STREQ(run_mode_string(0), "unknown");
    EXPECT_STREQ(battery_state_string(4), "overheated");
    EXPECT_STREQ(battery_state_string(5), "unknown");
    EXPECT_STREQ(result_client_state_string(7), "upload failed");
    EXPECT_STREQ(result_client_state_string(-1), "unknown");
    EXPECT_STREQ(result_scheduler_state_string(2), "scheduled");
    EXPECT_STREQ(result_scheduler_state_string(3), "unknown");
    EXPECT_STREQ(active_task_state_string(10), "COPY_PENDING");
    EXPECT_STREQ(active_task_state_string(11), "Unknown");
    EXPECT_STREQ(batch_state_string(4), "retired");
    EXPECT_STREQ(batch_state_string(5), "unknown");
}
