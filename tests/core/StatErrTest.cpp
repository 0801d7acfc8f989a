/*
 * Drives the status object through nested processes, progress, warnings, errors and questions, and
 * compares what reaches its log, the attached displays, the message lists of objects and the
 * raised exceptions. Most tests use the shared StatErr::Instance(), so the fixture resets it
 * before and after each one. Small fakes record what the displays and the busy indicator are told,
 * and a scripted callback plays the user. In the log a process has its nesting depth as its code;
 * a message has its kind in the top byte and the number of open processes plus one below.
 */
#include <gtest/gtest.h>

#include <vector>

#include "core/StatErr.h"
#include "core/oBase.h"
#include "support/ExpectError.h"

namespace zavrin {
namespace {

using test::ErrorOf;

// Two panels by default, so that index 1, which the tests attach to, exists.
struct FakeStatusDisplay : IStatusDisplay {
    int panels = 2;
    std::vector<std::string> shown;  // texts that reached panel 1
    int PanelCount() const override { return panels; }
    void SetPanelText(int panel, const std::string& text) override {
        if (panel == 1) shown.push_back(text);
    }
};
struct FakeProgressDisplay : IProgressDisplay {
    std::vector<int> positions;
    void SetPosition(int position) override { positions.push_back(position); }
};
struct FakeBusyIndicator : IBusyIndicator {
    std::vector<bool> changes;
    void SetBusy(bool busy) override { changes.push_back(busy); }
};

class StatErrTest : public ::testing::Test {
  protected:
    void SetUp() override { StatErr::ResetForTests(); }
    void TearDown() override { StatErr::ResetForTests(); }

    static StatErr& S() { return StatErr::Instance(); }
    // Reading the log is not passive: it also brings in processes that are still open, and builds
    // their texts if needed.
    static std::vector<std::pair<std::string, uint32_t>> Log() {
        std::vector<std::pair<std::string, uint32_t>> log;
        for (const auto& e : S().Log()) log.emplace_back(e.text, e.code);
        return log;
    }
    using LogLines = std::vector<std::pair<std::string, uint32_t>>;

    // Answers the questions with the given answers in turn and records the prompts.
    void Answer(std::vector<zavrin::Answer> answers) {
        // The lambda owns its copy of the answers and its position in them. One question more than
        // expected makes at() throw std::out_of_range, so a surplus prompt cannot pass unnoticed.
        // It also captures the fixture, which is why it must not stay installed after the test;
        // ResetForTests removes it.
        S().SetQuestionCallback([this, answers, next = size_t{0}](const std::string& prompt) mutable {
            prompts.push_back(prompt);
            return answers.at(next++);
        });
    }
    std::vector<std::string> prompts;
};

// Raises the general error, not the program's own exception type.
template <class F>
bool RaisesGeneralError(F&& f) {
    // The handler for koException has to stand first: if that type derives from Exception, the
    // general handler would otherwise take it and the result would be true for both.
    try {
        f();
    } catch (const koException&) {
        return false;
    } catch (const Exception&) {
        return true;
    }
    return false;
}

// A run at the start or end becomes a blank too and is not trimmed. 0x7F and the bytes of UTF-8
// sequences stay as they are; where char is signed, \xC3 is negative, so a plain signed comparison
// with the blank would wrongly fold it.
TEST_F(StatErrTest, CleaningFoldsRunsOfControlCharactersIntoOneBlank) {
    const struct {
        std::string in, out;
    } cases[] = {{"x\t\r\ny", "x y"},
                 {"\x01x", " x"},
                 {"x\x1F", "x "},
                 {"a\x7F"
                  "\xC3\xA9",
                  "a\x7F\xC3\xA9"},
                 {"", ""}};
    for (const auto& c : cases) EXPECT_EQ(StatErr::CleanText(c.in), c.out) << c.in;
}

TEST_F(StatErrTest, AProcessThatReportedNothingLeavesNoTrace) {
    FakeStatusDisplay status;
    S().AttachStatusDisplay(&status, 1);
    S().BeginProcess("Outer");
    S().BeginProcess("Inner");
    S().EndProcess();
    S().EndProcess();
    EXPECT_TRUE(Log().empty());
    // Ending Inner shows the enclosing process again, and ending the outermost one shows the idle
    // text.
    EXPECT_EQ(status.shown, (std::vector<std::string>{"Outer", "Inner", "Outer", "Ready."}));

    S().BeginProcess("P\tQ");
    EXPECT_EQ(S().Processes().back().text, "P Q");
    S().Warning(4, "W");
    // Nested starts after the warning and reports nothing itself, so it stays out of the log,
    // while its parent is kept because the warning came inside it. The warning's code is kind 4 in
    // the top byte and 1 open process + 1 = 2 below: 0x04000002.
    S().BeginProcess("Nested");
    S().EndProcess();
    S().EndProcess();
    EXPECT_EQ(Log(), (LogLines{{"P Q", 1}, {"W", 0x04000002}}));
    EXPECT_TRUE(RaisesGeneralError([] { S().EndProcess(); }));
    EXPECT_EQ(ErrorOf([] { S().EndProcess(); }), "End process without start.");
}

int g_textsBuilt = 0;
// The tab makes it visible whether a text has been cleaned, and the counter tells how often one
// was built.
std::string NumberedText(uint64_t n) {
    ++g_textsBuilt;
    return "Item\t" + std::to_string(n);
}

// A text given as its parts leaves the same log, processes and display as the text itself, and
// is built only when one of them needs it.
TEST_F(StatErrTest, ATextGivenAsItsPartsIsBuiltOnlyWhenNeeded) {
    g_textsBuilt = 0;
    // With no display attached, no message and no reading of the log, nothing asks for this text.
    S().BeginProcess(LazyText{nullptr, NumberedText, 7});
    S().BeginProcess(LazyText{"Fixed"});
    S().EndProcess();
    S().EndProcess();
    EXPECT_EQ(g_textsBuilt, 0);
    EXPECT_TRUE(Log().empty());

    S().BeginProcess("Outer");
    S().BeginProcess(LazyText{nullptr, NumberedText, 8});
    EXPECT_EQ(Log(), (LogLines{{"Outer", 1}, {"Item 8", 2}}));  // reading the log shows open processes
    S().EndProcess();
    S().BeginProcess(LazyText{nullptr, NumberedText, 9});
    S().BeginProcess(LazyText{"Inner"});
    // The warning forces all three open processes into the log, so Item 9 is built here, and the
    // warning's own number is 3 + 1 = 4.
    S().Warning(4, "W");
    S().EndProcess();
    S().EndProcess();
    S().BeginProcess(LazyText{nullptr, NumberedText, 10});
    EXPECT_EQ(S().Processes().back().text, "Item 10");
    S().EndProcess();
    S().EndProcess();
    // Item 8 was visible in the earlier reading only because it was open then; it ended without a
    // message and is gone.
    EXPECT_EQ(Log(), (LogLines{{"Outer", 1}, {"Item 9", 2}, {"Inner", 3}, {"W", 0x04000004}}));
    // One build each for 8 (log read), 9 (warning) and 10 (process list read). Reading the log
    // again does not build 9 a second time.
    EXPECT_EQ(g_textsBuilt, 3);

    FakeStatusDisplay status;
    S().AttachStatusDisplay(&status, 1);
    S().BeginProcess(LazyText{nullptr, NumberedText, 11});
    S().BeginProcess("Nested");
    S().EndProcess();
    S().EndProcess();
    // The display gets the text as given when the process begins, but the cleaned one when the
    // process is shown again after Nested ends.
    EXPECT_EQ(status.shown, (std::vector<std::string>{"Item\t11", "Nested", "Item 11", "Ready."}));
}

TEST_F(StatErrTest, ProgressIsClampedAndNeedsAProcess) {
    FakeProgressDisplay progress;
    // StatErr keeps a pointer to this local. It is declared before scope, so it is still alive
    // when scope's destructor ends the process.
    S().AttachProgressDisplay(&progress);
    EXPECT_TRUE(RaisesGeneralError([] { S().Progress(5); }));
    EXPECT_EQ(ErrorOf([] { S().Progress(5); }), "No process for progress.");
    ProcessScope scope("Work");
    S().Progress(150);
    EXPECT_EQ(S().Processes().back().progress, 100);
    S().Progress(100);  // unchanged: the display is not updated again
    S().Progress(-5);
    EXPECT_EQ(S().Processes().back().progress, 0);
    // The first 0 comes from the start of the process; 150 is cut to 100, the repeated 100 adds
    // nothing, and -5 is raised to 0.
    EXPECT_EQ(progress.positions, (std::vector<int>{0, 100, 0}));
}

// QuietDepth is the depth of the outermost quiet process, or -1 when there is none. A second quiet
// process inside it does not move it, so ending the inner one must not end the silence. Progress
// is dropped while the current depth is greater: at depth 3 the 80 is ignored, back at depth 1 the
// 60 counts.
TEST_F(StatErrTest, QuietProcessesKeepNestedOnesOffTheDisplays) {
    FakeStatusDisplay status;
    S().AttachStatusDisplay(&status, 1);
    S().BeginProcess("Quiet", true);
    EXPECT_EQ(S().QuietDepth(), 1);
    S().Progress(30);
    S().BeginProcess("Hidden");
    S().BeginProcess("Hidden too", true);
    EXPECT_EQ(S().QuietDepth(), 1);
    S().Progress(80);  // ignored
    EXPECT_EQ(S().Processes().back().progress, 0);
    S().EndProcess();
    S().EndProcess();
    S().Progress(60);  // accepted again at the quiet process's own depth
    EXPECT_EQ(S().Processes().back().progress, 60);
    S().EndProcess();
    EXPECT_EQ(S().QuietDepth(), -1);
    // The quiet process itself is still announced, but it is not shown again when the hidden ones
    // end.
    EXPECT_EQ(status.shown, (std::vector<std::string>{"Quiet", "Ready."}));

    FakeStatusDisplay onePanel;
    onePanel.panels = 1;  // fewer panels than the index: ignored
    S().AttachStatusDisplay(&onePanel, 1);
    ProcessScope scope("P");
    EXPECT_TRUE(onePanel.shown.empty());
}

// One call to Error reaches three places: the log with cleaned text, and the object's messages and
// the exception with the text as given.
TEST_F(StatErrTest, ErrorsAreLoggedAttachedAndRaised) {
    oRef<oBase> object = New<oBase>();
    ProcessScope scope("Load");
    // The raised and attached texts are not cleaned.
    EXPECT_EQ(ErrorOf<koException>([&] { S().Error(3, "bad\ttag", object.get()); }), "bad\ttag");
    EXPECT_EQ(Log(), (LogLines{{"Load", 1}, {"bad tag", 0x03000002}}));
    ASSERT_TRUE(object->Messages());
    EXPECT_EQ(object->Messages()->at(0).text, "bad\ttag");
    // On the object the kind sits in the low byte under a top byte of 0xFF, unlike in the log,
    // where 3 is in the top byte.
    EXPECT_EQ(object->Messages()->at(0).code, 0xFF000003u);
}

TEST_F(StatErrTest, WarningsAreCountedAndTheHundredthAsksNothingInBatchMode) {
    SetBatchMode(true);
    Answer({});  // asking would throw from the callback
    oRef<oBase> object = New<oBase>();
    S().Warning(6, "odd\nsize", object.get());
    EXPECT_EQ(Log(), (LogLines{{"odd size", 0x06000001}}));
    EXPECT_EQ(object->Messages()->at(0).text, "odd\nsize");
    EXPECT_EQ(object->Messages()->at(0).code, 0xFF000006u);
    // The loop starts at 2 because the warning above was the first. The hundredth moves the
    // threshold to 200, and a log of exactly 100 entries shows that no question was logged along
    // with them.
    for (int i = 2; i <= 100; ++i) S().Warning(4, "w");
    EXPECT_EQ(S().WarningCount(), 100u);
    EXPECT_EQ(S().WarningThreshold(), 200u);
    EXPECT_EQ(Log().size(), 100u);
    EXPECT_TRUE(prompts.empty());
}

TEST_F(StatErrTest, ConfirmFailsAtOnceInBatchMode) {
    SetBatchMode(true);
    oRef<oBase> object = New<oBase>();
    EXPECT_EQ(ErrorOf([&] { S().Confirm("Odd\theader", object.get()); }), "Odd\theader");
    EXPECT_EQ(Log(), (LogLines{{"Odd header", 0x08000001}}));
    // Confirm attaches the cleaned text, unlike Error and Warning, while its exception keeps the
    // tab. No answer in brackets is added, since nothing was asked.
    EXPECT_EQ(object->Messages()->at(0).text, "Odd header");
    EXPECT_EQ(object->Messages()->at(0).code, 0xFF000008u);
    EXPECT_TRUE(S().NoToAll());
}

// A plain Yes holds for one question; the other answers settle the later ones without a prompt.
// With Yes then No, the third call is logged as No and raises, though the user was asked just
// twice. A remembered answer is logged in its short form, so "Yes to All" is followed by "Yes".
TEST_F(StatErrTest, InteractiveQuestionsGoThroughTheCallback) {
    using A = zavrin::Answer;
    const struct {
        const char* name;
        std::vector<A> answers;          // given by the user, in turn
        std::vector<std::string> words;  // logged for three Confirm calls in a row
        std::vector<bool> raised;
        size_t asked;
    } cases[] = {
        {"yes each time", {A::Yes, A::Yes, A::Yes}, {"Yes", "Yes", "Yes"}, {false, false, false}, 3},
        {"yes to all", {A::YesToAll}, {"Yes to All", "Yes", "Yes"}, {false, false, false}, 1},
        {"no", {A::No}, {"No", "No", "No"}, {true, true, true}, 1},
        {"no to all", {A::NoToAll}, {"No to All", "No", "No"}, {true, true, true}, 1},
        {"yes, then no", {A::Yes, A::No}, {"Yes", "No", "No"}, {false, true, true}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Remembered answers and log entries would carry over into the next case; the prompts
        // belong to the fixture and need clearing separately.
        StatErr::ResetForTests();
        prompts.clear();
        Answer(c.answers);
        oRef<oBase> object = New<oBase>();
        for (size_t i = 0; i < 3; ++i) {
            const std::string error = ErrorOf([&] { S().Confirm("Go\ron", object.get()); });
            EXPECT_EQ(error, c.raised[i] ? "Go\ron" : "");
            EXPECT_EQ(Log().at(i), std::make_pair("Go on [" + c.words[i] + "]", 0x08000001u));
            EXPECT_EQ(object->Messages()->at(i).text, "Go on [" + c.words[i] + "]");
            EXPECT_EQ(object->Messages()->at(i).code, 0xFF000008u);
        }
        EXPECT_EQ(prompts.size(), c.asked);
        // The user sees the text uncleaned, with its carriage return, while the log and the object
        // get "Go on".
        EXPECT_EQ(prompts.at(0), "Go\ron.\rDo you want to continue?");
    }

    // Without a callback the answer is No.
    StatErr::ResetForTests();
    EXPECT_EQ(ErrorOf([] { S().Confirm("Q"); }), "Q");
    EXPECT_EQ(Log(), (LogLines{{"Q [No]", 0x08000001}}));
}

// The warning is counted first, then the threshold is checked, and the warning is logged last. So
// the 99 earlier ones fill entries 0 to 98, the question takes 99 and w100 takes 100.
TEST_F(StatErrTest, TheWarningsQuestionInInteractiveMode) {
    using A = zavrin::Answer;
    Answer({A::Yes, A::No});
    for (int i = 1; i <= 99; ++i) S().Warning(4, "w");
    EXPECT_TRUE(prompts.empty());
    S().Warning(4, "w100");
    ASSERT_EQ(prompts.size(), 1u);
    // Two full stops: the message ends with one, and the prompt adds its own before the question.
    EXPECT_EQ(prompts[0], "At least 100 warnings encountered..\rDo you want to continue?");
    EXPECT_EQ(S().WarningThreshold(), 200u);
    const auto log = Log();
    EXPECT_EQ(log.at(99),
              std::make_pair(std::string("At least 100 warnings encountered. [Yes]"), 0x07000001u));
    EXPECT_EQ(log.at(100), std::make_pair(std::string("w100"), 0x04000001u));

    for (int i = 101; i <= 199; ++i) S().Warning(4, "w");
    // A No answer raises before the warning is logged.
    EXPECT_EQ(ErrorOf([] { S().Warning(4, "w200"); }), "At least 200 warnings encountered.");
    EXPECT_EQ(Log().back(),
              std::make_pair(std::string("At least 200 warnings encountered. [No]"), 0x07000001u));
    // The 200th warning is counted although it never reached the log.
    EXPECT_EQ(S().WarningCount(), 200u);
    EXPECT_EQ(S().WarningThreshold(), 200u);  // raised before moving on
    EXPECT_TRUE(S().NoToAll());
}

// Changes are reported for the outermost process, so beginning and ending B adds nothing. The four
// entries are A beginning, the question opening, the question answered and A ending.
TEST_F(StatErrTest, BusyIndicatorFollowsProcessesAndIsOffDuringAQuestion) {
    FakeBusyIndicator busy;
    S().AttachBusyIndicator(&busy);
    std::vector<bool> duringQuestion;
    S().SetQuestionCallback([&](const std::string&) {
        // Copies the changes while Confirm is still waiting for the answer, which proves that the
        // indicator went off before the question and not after it.
        duringQuestion = busy.changes;
        return zavrin::Answer::Yes;
    });
    S().BeginProcess("A");
    S().BeginProcess("B");
    S().Confirm("sure");
    S().EndProcess();
    S().EndProcess();
    EXPECT_EQ(duringQuestion, (std::vector<bool>{true, false}));
    EXPECT_EQ(busy.changes, (std::vector<bool>{true, false, true, false}));
}

// Batch mode belongs to a status object: the process-wide one's is off at start, and another
// object's is its own.
TEST_F(StatErrTest, BatchModeBelongsToItsStatusObject) {
    EXPECT_FALSE(BatchMode());
    SetBatchMode(true);
    EXPECT_TRUE(BatchMode());
    StatErr::ResetForTests();
    EXPECT_FALSE(BatchMode());

    // A separate object with its own log and batch flag: its Confirm raises without a callback and
    // leaves its single entry there, not in the shared log.
    StatErr own;
    own.SetBatch(true);
    EXPECT_FALSE(BatchMode());
    EXPECT_THROW(own.Confirm("sure"), koException);
    EXPECT_EQ(own.Log().size(), 1u);
    EXPECT_TRUE(S().Log().empty());
}

}  // namespace
}  // namespace zavrin
