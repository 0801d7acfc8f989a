/*
 * Keeps a stack of running processes and a log, and decides whether a message is only logged, put
 * to the user or thrown. A new process is at first just a stack entry; the first message logged
 * inside it, or a reader of the log, writes its entry and those of the processes around it,
 * outermost first. Errors and refused questions are logged before they throw, so the record stays
 * even when a caller swallows the exception. The members share this state without a lock, so
 * callers on several threads must take turns.
 */
#include "core/StatErr.h"

#include <algorithm>
#include <memory>

#include "core/oBase.h"

namespace zavrin {

namespace {
// Created on first use. Holding a pointer rather than the object lets ResetForTests swap in a new
// one.
std::unique_ptr<StatErr>& Holder() {
    static std::unique_ptr<StatErr> instance = std::make_unique<StatErr>();
    return instance;
}
}  // namespace

StatErr& StatErr::Instance() {
    return *Holder();
}

// The old object is destroyed here, so a reference taken earlier from Instance() no longer leads
// anywhere.
void StatErr::ResetForTests() {
    Holder() = std::make_unique<StatErr>();
}

bool BatchMode() {
    return StatErr::Instance().Batch();
}
void SetBatchMode(bool batch) {
    StatErr::Instance().SetBatch(batch);
}

std::string StatErr::CleanText(const std::string& text) {
    // Most texts hold no control characters: one scan, one copy.
    if (std::none_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
        return text;
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    for (char c : text) {
        // The cast matters where char is signed: UTF-8 bytes from 0x80 up would compare as
        // negative and be taken for control characters. A run such as CR LF TAB gives one blank,
        // because inRun holds back the second and third.
        if (static_cast<unsigned char>(c) < 0x20) {
            if (!inRun) out.push_back(' ');
            inRun = true;
        } else {
            out.push_back(c);
            inRun = false;
        }
    }
    return out;
}

void StatErr::ShowStatus(const std::string& text) {
    if (m_statusDisplay && m_statusPanel >= 0 && m_statusPanel < m_statusDisplay->PanelCount())
        m_statusDisplay->SetPanelText(m_statusPanel, text);
}

void StatErr::ShowProgress(int32_t position) {
    if (m_progressDisplay && position != m_lastProgressShown) {
        m_progressDisplay->SetPosition(position);
        m_lastProgressShown = position;
    }
}

// Counted, because processes nest: the indicator hears only the step from 0 to 1 and the step back
// to 0.
void StatErr::SetBusy(bool busy) {
    if (busy) {
        if (m_busyCount++ == 0 && m_busyIndicator) m_busyIndicator->SetBusy(true);
    } else if (m_busyCount > 0) {
        if (--m_busyCount == 0 && m_busyIndicator) m_busyIndicator->SetBusy(false);
    }
}

// Clearing pending after the build makes this a one-time step; later calls return the kept text.
const std::string& StatErr::TextOf(ProcessEntry& process) {
    if (process.pending.fixed || process.pending.build) {
        process.text = CleanText(process.pending.Text());
        process.pending = {};
    }
    return process.text;
}

// An entry's code is the process's 1-based depth with a zero top byte, which tells it from a
// message. With m_loggedDepth 1 and three open processes, entries with codes 2 and 3 are added.
void StatErr::LogOpenProcesses() const {
    for (; m_loggedDepth < Depth(); ++m_loggedDepth)
        m_log.push_back({TextOf(m_processes[m_loggedDepth]), m_loggedDepth + 1});
}

void StatErr::AddToLog(std::string text, uint32_t code) {
    LogOpenProcesses();
    m_log.push_back({std::move(text), code});
}

void StatErr::BeginProcess(const std::string& text, bool quiet) {
    SetBusy(true);
    m_processes.push_back({CleanText(text), 0});
    BeginProcessShown(text, quiet);
}

void StatErr::BeginProcess(LazyText text, bool quiet) {
    SetBusy(true);
    m_processes.push_back({std::string(), 0, text});
    // The status display shows the text as given, the process keeps it cleaned.
    BeginProcessShown(m_statusDisplay && m_quietDepth == -1 ? text.Text() : std::string(), quiet);
}

void StatErr::BeginProcessShown(const std::string& shown, bool quiet) {
    if (m_quietDepth == -1) {
        ShowStatus(shown);
        ShowProgress(0);
    }
    // Remembers the depth of the outermost quiet process. That process has already been shown;
    // what begins inside it is not.
    if (quiet && m_quietDepth == -1) m_quietDepth = static_cast<int32_t>(Depth());
}

void StatErr::EndProcess() {
    if (m_processes.empty()) throw Exception("End process without start.");
    SetBusy(false);
    // Taken before the pop, while Depth() still counts the ending process: only one that has its
    // own log entry may have an entry removed below.
    const bool logged = Depth() <= m_loggedDepth;
    m_processes.pop_back();
    if (m_loggedDepth > Depth()) m_loggedDepth = Depth();
    // With quiet depth 2, ending a process at depth 3 leaves 2 and stays quiet; ending the quiet
    // one leaves 1 and the display resumes.
    if (static_cast<int32_t>(Depth()) < m_quietDepth) m_quietDepth = -1;
    if (m_processes.empty()) {
        ShowStatus("Ready.");
        ShowProgress(0);
    } else if (m_quietDepth == -1) {
        if (m_statusDisplay) ShowStatus(TextOf(m_processes.back()));
        ShowProgress(m_processes.back().progress);
    }
    // A process that logged nothing leaves no trace.
    if (logged && !m_log.empty() && (m_log.back().code >> 24) == 0) m_log.pop_back();
}

void StatErr::Progress(int32_t percent) {
    if (m_quietDepth != -1 && static_cast<int32_t>(Depth()) > m_quietDepth) return;
    if (m_processes.empty()) throw Exception("No process for progress.");
    percent = std::clamp(percent, 0, 100);
    m_processes.back().progress = percent;
    ShowProgress(percent);
}

// The log gets the cleaned text, while the object and the exception get it as given.
void StatErr::Error(int level, const std::string& text, oBase* object) {
    AddToLog(CleanText(text), MessageCode(level));
    if (object) object->AddMessage(text, 0xFF000000u | static_cast<uint32_t>(level));
    throw koException(text);
}

void StatErr::Warning(int level, const std::string& text, oBase* object) {
    // Testing for equality asks at the 100th warning and, once that passes, at the 200th, not at
    // every warning after the first hundred.
    if (++m_warningCount == m_warningThreshold) {
        // A No answer raises from the question, before this warning is logged or the
        // threshold moves on.
        Question(7, "At least " + std::to_string(m_warningThreshold) + " warnings encountered.", nullptr);
        m_warningThreshold += 100;
    }
    AddToLog(CleanText(text), MessageCode(level));
    if (object) object->AddMessage(text, 0xFF000000u | static_cast<uint32_t>(level));
}

void StatErr::Confirm(const std::string& text, oBase* object) {
    Question(8, text, object);
}

void StatErr::Question(int level, const std::string& text, oBase* object) {
    const std::string cleaned = CleanText(text);
    if (m_batch) {
        // The question about many warnings must not stop a batch run, so it passes without a log
        // entry.
        if (level == 7) return;
        AddToLog(cleaned, MessageCode(8));
        if (object) object->AddMessage(cleaned, 0xFF000008u);
        m_noToAll = true;
        throw koException(text);
    }
    Answer answer;
    if (m_yesToAll) {
        answer = Answer::Yes;
    } else if (m_noToAll) {
        answer = Answer::No;
    } else {
        // The indicator is switched off while the user thinks, but m_busyCount stays as it is, so
        // the open processes still balance.
        const bool wasBusy = m_busyCount > 0;
        if (wasBusy && m_busyIndicator) m_busyIndicator->SetBusy(false);
        answer = m_question ? m_question(text + ".\rDo you want to continue?") : Answer::No;
        if (wasBusy && m_busyIndicator) m_busyIndicator->SetBusy(true);
    }
    const char* word = "No";
    switch (answer) {
        case Answer::Yes:
            word = "Yes";
            break;
        case Answer::No:
            word = "No";
            break;
        case Answer::YesToAll:
            word = "Yes to All";
            break;
        case Answer::NoToAll:
            word = "No to All";
            break;
    }
    const std::string logged = cleaned + " [" + word + "]";
    const uint32_t code = static_cast<uint32_t>(level);
    AddToLog(logged, MessageCode(level));
    if (object) object->AddMessage(logged, 0xFF000000u | code);
    switch (answer) {
        case Answer::Yes:
            return;
        case Answer::YesToAll:
            m_yesToAll = true;
            return;
        // A plain No also sets m_noToAll, so later questions are answered No without asking.
        default:
            m_noToAll = true;
            throw koException(text);
    }
}

}  // namespace zavrin
