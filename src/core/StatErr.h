#pragma once
// The process-wide status object: a stack of named processes with progress, a log of processes
// and messages with level codes, errors that are logged and raised as koException, warnings that
// are logged and counted, and confirmations that ask the user or, in batch mode, fail at once.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/Exception.h"

namespace zavrin {

class oBase;

class koException : public Exception {
  public:
    using Exception::Exception;
};

// Observers; the tool attaches none.
class IStatusDisplay {
  public:
    virtual ~IStatusDisplay() = default;
    virtual int PanelCount() const = 0;
    virtual void SetPanelText(int panel, const std::string& text) = 0;
};
class IProgressDisplay {
  public:
    virtual ~IProgressDisplay() = default;
    virtual void SetPosition(int position) = 0;  // 0..100
};
class IBusyIndicator {
  public:
    virtual ~IBusyIndicator() = default;
    virtual void SetBusy(bool busy) = 0;
};

enum class Answer { Yes, No, YesToAll, NoToAll };
// Puts a question to the user: the prompt is the text, ".", a carriage return and
// "Do you want to continue?". The default answers No.
using QuestionCallback = std::function<Answer(const std::string& prompt)>;

struct LogEntry {
    std::string text;
    uint32_t code;
};

// A text kept as its parts and put together only when something reads it: a fixed text, or one
// built from a number by a function. Cheap enough to give every tag of a file its own process.
struct LazyText {
    const char* fixed = nullptr;
    std::string (*build)(uint64_t) = nullptr;
    uint64_t number = 0;

    std::string Text() const { return build ? build(number) : std::string(fixed ? fixed : ""); }
};

struct ProcessEntry {
    std::string text;
    int32_t progress;
    LazyText pending{};  // text not yet built when pending.fixed or pending.build is set
};

class StatErr {
  public:
    static StatErr& Instance();
    // Back to the start state (empty stack and log, no observers, batch off); for tests.
    static void ResetForTests();

    void BeginProcess(const std::string& text, bool quiet = false);
    // The same, building the text only if a message, a display or a reader needs it.
    void BeginProcess(LazyText text, bool quiet = false);
    void EndProcess();
    void Progress(int32_t percent);
    [[noreturn]] void Error(int level, const std::string& text, oBase* object = nullptr);
    void Warning(int level, const std::string& text, oBase* object = nullptr);
    void Confirm(const std::string& text, oBase* object = nullptr);

    // Each maximal run of characters below 0x20 becomes one blank.
    static std::string CleanText(const std::string& text);

    const std::vector<LogEntry>& Log() const {
        LogOpenProcesses();
        return m_log;
    }
    const std::vector<ProcessEntry>& Processes() const {
        for (auto& process : m_processes) TextOf(process);
        return m_processes;
    }
    uint32_t WarningCount() const { return m_warningCount; }
    uint32_t WarningThreshold() const { return m_warningThreshold; }
    int32_t QuietDepth() const { return m_quietDepth; }
    bool YesToAll() const { return m_yesToAll; }
    // Batch mode: errors raise instead of being put to the user as warnings, and questions fail
    // at once. Off at start; the per-file operations set it.
    bool Batch() const { return m_batch; }
    void SetBatch(bool batch) { m_batch = batch; }
    bool NoToAll() const { return m_noToAll; }

    void AttachStatusDisplay(IStatusDisplay* display, int panel) {
        m_statusDisplay = display;
        m_statusPanel = panel;
    }
    void AttachProgressDisplay(IProgressDisplay* display) {
        m_progressDisplay = display;
        m_lastProgressShown = -1;
    }
    void AttachBusyIndicator(IBusyIndicator* indicator) { m_busyIndicator = indicator; }
    void SetQuestionCallback(QuestionCallback callback) { m_question = std::move(callback); }

  private:
    uint32_t Depth() const { return static_cast<uint32_t>(m_processes.size()); }
    uint32_t MessageCode(int level) const { return (Depth() + 1) | static_cast<uint32_t>(level) << 24; }
    void BeginProcessShown(const std::string& shown, bool quiet);
    static const std::string& TextOf(ProcessEntry& process);
    // A process enters the log only once a message is logged inside it (or the log is read); until
    // then ending it leaves no trace, as ending a process that logged nothing always does.
    void LogOpenProcesses() const;
    void AddToLog(std::string text, uint32_t code);
    void ShowStatus(const std::string& text);
    void ShowProgress(int32_t position);
    void SetBusy(bool busy);
    void Question(int level, const std::string& text, oBase* object);

    // Mutable: reading builds the texts and log entries that were left for later.
    mutable std::vector<ProcessEntry> m_processes;
    mutable std::vector<LogEntry> m_log;
    mutable uint32_t m_loggedDepth = 0;  // the outermost processes that have their log entry
    IStatusDisplay* m_statusDisplay = nullptr;
    int m_statusPanel = 0;
    IProgressDisplay* m_progressDisplay = nullptr;
    int32_t m_lastProgressShown = -1;
    IBusyIndicator* m_busyIndicator = nullptr;
    int32_t m_busyCount = 0;
    bool m_batch = false;
    bool m_yesToAll = false;
    bool m_noToAll = false;
    uint32_t m_warningCount = 0;
    uint32_t m_warningThreshold = 100;
    int32_t m_quietDepth = -1;
    QuestionCallback m_question;
};

// The batch mode of the process-wide status object.
bool BatchMode();
void SetBatchMode(bool batch);

// Begins a process and ends it on scope exit, also when an exception passes.
class ProcessScope {
  public:
    ProcessScope(StatErr& status, const std::string& text, bool quiet = false) : m_status(status) {
        m_status.BeginProcess(text, quiet);
    }
    ProcessScope(StatErr& status, LazyText text, bool quiet = false) : m_status(status) {
        m_status.BeginProcess(text, quiet);
    }
    // In the process-wide status object.
    explicit ProcessScope(const std::string& text, bool quiet = false) : ProcessScope(StatErr::Instance(), text, quiet) {}
    explicit ProcessScope(LazyText text, bool quiet = false) : ProcessScope(StatErr::Instance(), text, quiet) {}
    ~ProcessScope() {
        try {
            m_status.EndProcess();
        } catch (...) {
        }
    }
    ProcessScope(const ProcessScope&) = delete;
    ProcessScope& operator=(const ProcessScope&) = delete;

  private:
    StatErr& m_status;
};

}  // namespace zavrin
