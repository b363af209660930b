/*
 * Renders the JSON result of a Codex tool call as short plain-text lines. renderToolResult handles
 * errors first, then chooses line builders by action name and joins what they return with line
 * feeds. Builders return an empty list when their part of the result is absent, so sections can be
 * appended without further checks, and missing fields inside a section become fixed words such as
 * "unknown" or "default". Environment carries the home directory and the current time through the
 * session builders, which makes the output repeatable for given inputs.
 */
#include "Backend/Tools/CodexToolResultText.h"

#include "Backend/Tools/ToolTextSupport.h"
#include "Codex/CodexText.h"
#include "Trace/GraphemeText.h"

#include <algorithm>
#include <array>
#include <charconv>

namespace CodexToolText {

namespace {

using ToolText::boolAt;
using ToolText::stringAt;

const std::string kWaitingLine = "[codex is running, wait for Codex progress updates]";

void appendAll(std::vector<std::string> &to, std::vector<std::string> from)
{
    for (auto &line : from)
        to.push_back(std::move(line));
}

std::vector<std::string> withoutEmpty(std::vector<std::string> lines)
{
    std::erase_if(lines, [](const std::string &l) { return l.empty(); });
    return lines;
}

// Either sign is enough: a session with is_running false but state "active" still counts as
// running.
bool isRunning(const JSONValue &session)
{
    if (boolAt(&session, "is_running") == true)
        return true;
    auto state = stringAt(&session, "state");
    return state == "running" || state == "active";
}

std::string itemText(const JSONValue &item)
{
    // Strings are shown bare, without JSON quotes; other items appear as JSON text. An item that
    // fails to serialize becomes "{}", so it cannot cost the caller the rest of the page.
    if (const std::string *s = item.stringValue())
        return *s;
    try {
        return item.jsonString(true);
    } catch (...) {
        return "{}";
    }
}

std::vector<std::string> itemLines(const JSONValue *items, std::string_view label, const JSONValue &result)
{
    // Stands in for a missing or non-array value, so the header is still written, as "0 of N
    // items".
    static const JSONValue::Array empty;
    const JSONValue::Array *array = items ? items->arrayValue() : nullptr;
    if (!array)
        array = &empty;
    std::vector<std::string> lines{historyPageHeader(label, int64_t(array->size()), result)};
    for (const auto &item : *array)
        lines.push_back(itemText(item));
    return lines;
}

std::vector<std::string> labelledSummary(std::string_view label, const JSONValue *value, const Environment &env)
{
    // No line at all for an absent session, unlike currentSessionLines, which says "none" because
    // the reader needs to know that no session is active.
    if (!value || !value->objectValue())
        return {};
    return {"[" + std::string(label) + ": " + sessionSummaryText(*value, env) + "]"};
}

std::vector<std::string> currentSessionLines(const JSONValue *value, const Environment &env)
{
    if (!value || !value->objectValue())
        return {"[current session: none]"};
    std::vector<std::string> lines{"[current session: " + sessionSummaryText(*value, env) + "]"};
    if (auto git = stringAt(value, "git"))
        lines.push_back("[git: " + *git + "]");
    return lines;
}

std::string notificationLine(const JSONValue &result, std::string_view key)
{
    // An absent line and an empty one look alike to the callers, which both treat as nothing to
    // report.
    return stringAt(result[key], "line").value_or("");
}

bool stillWaitingForProgress(const JSONValue &result)
{
    // Only these three modes mean that a turn is under way and more progress can follow; with
    // another mode or none, no waiting line is added.
    auto mode = stringAt(result["message"], "mode");
    if (mode != "turn_started" && mode != "running_turn" && mode != "steered")
        return false;
    // Lower-cased because the phrases below are. "Codex waitingOnApproval: ..." thus matches
    // "waitingonapproval" and suppresses the advice to wait, since an answer is needed first. An
    // empty notification matches nothing and counts as still waiting.
    const std::string line = ToolText::lowercased(notificationLine(result, "initial_notification"));
    static constexpr std::array<std::string_view, 6> finished{"codex completed",
                                                              "completed the task",
                                                              "codex task failed",
                                                              "codex task was interrupted",
                                                              "codex finished and is idle",
                                                              "waitingonapproval"};
    return std::none_of(finished.begin(), finished.end(),
                        [&](std::string_view phrase) { return line.find(phrase) != std::string::npos; });
}

std::vector<std::string> messageLines(const JSONValue &result)
{
    // Without a message object nothing is reported, not even an abort or an initial notification.
    const JSONValue *message = result["message"];
    if (!message || !message->objectValue())
        return {};
    std::vector<std::string> lines;
    if (boolAt(&result, "aborted") == true)
        lines.push_back("[previous Codex turn interrupted]");
    auto mode = stringAt(message, "mode");
    if (mode == "running_turn" || mode == "steered")
        lines.push_back("[message steering, codex will receive it on the next tool call]");
    else if (mode == "turn_started")
        lines.push_back("[Message sent]");
    // Progress that came with the send is placed after the delivery line and before the waiting
    // line, so the text reads in the order of events.
    const std::string initial = notificationLine(result, "initial_notification");
    if (!initial.empty())
        appendAll(lines, ToolText::splitAtLineBreaks(initial));
    if (stillWaitingForProgress(result))
        lines.push_back(kWaitingLine);
    return lines;
}

std::vector<std::string> beforeActionLines(const JSONValue &result, std::string_view key, std::string_view label)
{
    // The heading appears only with content below it, which separates progress from before the
    // action from the outcome of the action.
    const std::string line = notificationLine(result, key);
    if (line.empty())
        return {};
    std::vector<std::string> lines{"[before " + std::string(label) + "]"};
    appendAll(lines, ToolText::splitAtLineBreaks(line));
    return lines;
}

std::vector<std::string> interruptLines(const JSONValue *value)
{
    if (!value || !value->objectValue())
        return {};
    return {boolAt(value, "interrupted") == true ? "[codex is interrupted]" : "[codex was not running]"};
}

std::vector<std::string> approvalLines(const JSONValue *response)
{
    if (!response)
        return {};
    // "handled_approval" is preferred; "approval" is used only when that key is absent. If the
    // chosen value is not an object, the whole section is left out.
    const JSONValue *answered = (*response)["handled_approval"];
    if (!answered)
        answered = (*response)["approval"];
    if (!answered || !answered->objectValue())
        return {};
    // Turns the two decision words into past tense for the heading; other words are printed
    // unchanged.
    std::string decision = stringAt(response, "decision").value_or("unknown");
    if (decision == "approve")
        decision = "approved";
    else if (decision == "reject")
        decision = "rejected";
    const std::string id = stringAt(answered, "approval_id").value_or("approval");
    std::vector<std::string> lines{"[approval " + decision + ": " + id + "]"};

    const JSONValue *remainingValue = (*response)["remaining_approvals"];
    const JSONValue::Array *remaining = remainingValue ? remainingValue->arrayValue() : nullptr;
    // A missing, mistyped or empty list counts as nothing left to answer. The two branches give
    // opposite advice: answer another approval now, or wait for progress. With both, the reader
    // could wait for a turn that is itself waiting.
    if (remaining && !remaining->empty()) {
        lines.push_back("[approval resolved; remaining approvals pending]");
        lines.push_back("Codex still has pending approvals. Respond to one before expecting Codex to continue:");
        for (const auto &approval : *remaining)
            lines.push_back("- " + approvalRowText(approval));
        lines.push_back("[use codex_respond_approval with one approval_id; do not call codex_send_message]");
    } else {
        lines.push_back("[approval resolved; codex is running]");
        lines.push_back(kWaitingLine);
    }
    return lines;
}

std::vector<std::string> permissionLines(const JSONValue *value)
{
    if (!value || !value->objectValue())
        return {};
    // A pending permission takes precedence over the default one, and "default" is printed when
    // neither is a string.
    auto profile = stringAt(value, "pending_permission");
    if (!profile)
        profile = stringAt(value, "default_permission");
    return {"[permission: " + profile.value_or("default") + "]"};
}

std::string modelLine(const JSONValue &model)
{
    // Each field degrades to the next best: "model", then "id", then "unknown", and the display
    // name falls back to that id. A model "m1" with nothing else gives "- m1 - m1 - default
    // reasoning default".
    auto id = stringAt(&model, "model");
    if (!id)
        id = stringAt(&model, "id");
    const std::string modelId = id.value_or("unknown");
    const std::string display = stringAt(&model, "displayName").value_or(modelId);
    std::vector<std::string> parts{
        "- " + modelId, display, "default reasoning " + stringAt(&model, "defaultReasoningEffort").value_or("default")};

    std::vector<std::string> efforts;
    if (const JSONValue *supported = model["supportedReasoningEfforts"]; supported && supported->arrayValue()) {
        for (const auto &element : *supported->arrayValue()) {
            // Both key spellings are accepted, and entries with neither are skipped. If none
            // remain, the whole "reasoning:" part is omitted.
            auto effort = stringAt(&element, "reasoningEffort");
            if (!effort)
                effort = stringAt(&element, "effort");
            if (effort)
                efforts.push_back(*effort);
        }
    }
    if (!efforts.empty())
        parts.push_back("reasoning: " + CodexText::join(efforts, ", "));

    // Fast mode is derived from the service tiers: one tier with the id "priority" is enough.
    bool fast = false;
    if (const JSONValue *tiers = model["serviceTiers"]; tiers && tiers->arrayValue())
        for (const auto &tier : *tiers->arrayValue())
            fast = fast || stringAt(&tier, "id") == "priority";
    if (fast)
        parts.push_back("fast mode supported");
    return CodexText::join(parts, " - ");
}

std::vector<std::string> modelLines(const JSONValue &result)
{
    // The pending options are used only when "run_options" is absent. A present value that is not
    // an object still wins and prints as "default".
    const JSONValue *options = result["run_options"] ? result["run_options"] : result["pending_run_options"];
    std::vector<std::string> lines{"[codex run options: " + runOptionsText(options) + "]"};
    const JSONValue *modelsValue = result["models"];
    const JSONValue::Array *models = modelsValue ? modelsValue->arrayValue() : nullptr;
    // No array means that models were not part of this result, so only the options line is
    // returned; an empty array is a real answer and is shown as "- none".
    if (!models)
        return lines;
    lines.push_back("[available models]");
    if (models->empty()) {
        lines.push_back("- none");
        return lines;
    }
    // Limits the length of the reply: 23 models give 20 lines and then "... 3 more".
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < models->size() && i < kShown; ++i)
        lines.push_back(modelLine((*models)[i]));
    if (models->size() > kShown)
        lines.push_back("... " + std::to_string(models->size() - kShown) + " more");
    return lines;
}

std::vector<std::string> folderLines(const JSONValue &folder, const Environment &env)
{
    auto name = stringAt(&folder, "path");
    if (!name)
        name = stringAt(&folder, "name");
    std::vector<std::string> lines{"- " + name.value_or("Unknown folder")};
    if (auto git = stringAt(&folder, "git"))
        lines.push_back("  [git: " + *git + "]");
    if (const JSONValue *sessions = folder["sessions"]; sessions && sessions->arrayValue()) {
        const auto &array = *sessions->arrayValue();
        // Only the first five sessions of a folder are listed, in the order the result gives them.
        constexpr size_t kSessionsPerFolder = 5;
        for (size_t i = 0; i < array.size() && i < kSessionsPerFolder; ++i)
            appendAll(lines, formatSessionLine(array[i], env));
    }
    return lines;
}

std::vector<std::string> listLines(const JSONValue &result, const Environment &env)
{
    const JSONValue *foldersValue = result["folders"];
    const JSONValue::Array *folders = foldersValue ? foldersValue->arrayValue() : nullptr;
    // Missing folders and an empty list get the same plain sentence, so the reply is never blank.
    if (!folders || folders->empty())
        return {"No Codex sessions found."};
    std::vector<std::string> lines{"[codex sessions]"};
    for (const auto &folder : *folders)
        appendAll(lines, folderLines(folder, env));
    return lines;
}

// Parses exactly `width` decimal digits at text[pos].
bool digits(std::string_view text, size_t pos, size_t width, int &out)
{
    // Checks the bounds itself, so callers may pass a position past the end of the text. On false,
    // `out` may hold a partial number and must not be used.
    if (pos + width > text.size())
        return false;
    out = 0;
    for (size_t i = pos; i < pos + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Years are counted from March,
// which puts the leap day at the end of the year, and are grouped into eras of 400 years with
// 146097 days each. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 584388
// + 135080 - 719468 is 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d)
{
    y -= m <= 2;
    // Integer division rounds toward zero, so negative years are shifted by 399 first to get the
    // floor; yoe then stays within 0 to 399.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = unsigned(y - era * 400);
    // March counts as month 0 and February as 11. The -3 is converted to unsigned, and the sum
    // wraps round to m - 3.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + int64_t(doe) - 719468;
}

}  // namespace

Environment Environment::current()
{
    // The clock is read once, so all ages in one rendering are measured from the same moment.
    return Environment{ToolText::homeDirectory(), std::chrono::system_clock::now()};
}

std::optional<JSONDate> parseInternetDateTime(std::string_view text)
{
    int year, month, day, hour, minute, second;
    // The order of the tests matters: the length test stands before the first index into the text,
    // and each number is read only after the separators ahead of it have matched.
    if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
        text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) ||
        text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return std::nullopt;
    // February is given 29 days here, and the separate leap test rejects the 29th in other years:
    // 2000-02-29 passes and 1900-02-29 does not. A second of 60 is rejected as well.
    static constexpr int kDaysInMonth[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > kDaysInMonth[month - 1] || (month == 2 && day == 29 && !leap) ||
        hour > 23 || minute > 59 || second > 59)
        return std::nullopt;

    size_t pos = 19;
    std::chrono::nanoseconds fraction{0};
    if (pos < text.size() && text[pos] == '.') {
        size_t start = ++pos;
        int64_t nanos = 0;
        int scale = 0;
        // Digits after the ninth are read past but not used, which keeps nanos from overflowing.
        // The loop below scales short fractions up: ".25" gives 25 with scale 2, then seven more
        // zeros make 250000000 ns. A point without digits is an error.
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
            if (scale < 9) {
                nanos = nanos * 10 + (text[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        if (pos == start)
            return std::nullopt;
        for (; scale < 9; ++scale)
            nanos *= 10;
        fraction = std::chrono::nanoseconds(nanos);
    }

    // A zone is required, either a capital "Z" or a signed hh:mm; a time without one is rejected
    // instead of being taken as local or UTC.
    int offsetMinutes = 0;
    if (pos < text.size() && text[pos] == 'Z') {
        ++pos;
    } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
        const int sign = text[pos] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
            !digits(text, pos + 4, 2, om) || oh > 23 || om > 59)
            return std::nullopt;
        // "+05:30" gives 330 and "-05:30" gives -330; the sign covers the minutes too.
        offsetMinutes = sign * (oh * 60 + om);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Leftover text after the zone makes the whole value invalid.
    if (pos != text.size())
        return std::nullopt;

    using namespace std::chrono;
    // The offset is subtracted to reach UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600 = 0. The
    // 64-bit day count comes first, so the sum is computed in 64 bits.
    const int64_t secs = daysFromCivil(year, unsigned(month), unsigned(day)) * 86400 + hour * 3600 + minute * 60 +
        second - int64_t(offsetMinutes) * 60;
    return JSONDate(duration_cast<system_clock::duration>(seconds(secs) + fraction));
}

std::string relativeAgeText(const std::optional<std::string> &text, JSONDate now)
{
    if (!text)
        return "unknown";
    // Text that does not parse is shown as it is, which tells the reader more than "unknown"
    // would.
    auto date = parseInternetDateTime(*text);
    if (!date)
        return *text;
    // Times in the future, as from a clock that is slightly off, are clamped to "0 seconds ago".
    // Larger units are cut, not rounded: 7199 seconds print as "1 hours ago".
    const int64_t seconds = std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now - *date).count());
    if (seconds <= 59)
        return std::to_string(seconds) + " seconds ago";
    if (seconds < 3600)
        return std::to_string(seconds / 60) + " minutes ago";
    if (seconds < 86400)
        return std::to_string(seconds / 3600) + " hours ago";
    return std::to_string(seconds / 86400) + " days ago";
}

std::optional<std::string> cleanTitle(const std::optional<std::string> &text, size_t limit)
{
    if (!text)
        return std::nullopt;
    // Runs of white space, line breaks included, become single spaces, so a title cannot break the
    // one-line layout. A title of nothing but white space counts as missing.
    std::string title = CodexText::join(ToolText::splitAtWhitespace(*text), " ");
    if (title.empty())
        return std::nullopt;
    // Lengths are counted in graphemes, so a cut does not split a combined character. With limit
    // 90, a title of 91 keeps 87 plus the three dots; trimming removes a space left before the
    // dots, so the result may be shorter.
    if (graphemeCount(title) > limit) {
        const size_t keep = limit >= 3 ? limit - 3 : 0;
        title = ToolText::trimmed(graphemePrefix(title, keep)) + "...";
    }
    return title;
}

bool isCodexWorktreePath(std::string_view path, std::string_view homeDirectory)
{
    // Both paths are standardized before the comparison. The slash added to the root keeps a
    // sibling such as "worktrees-old" from matching by its prefix.
    const std::string root = ToolText::standardizedPath(std::string(homeDirectory) + "/.codex/worktrees");
    const std::string standard = ToolText::standardizedPath(path);
    return standard == root || standard.starts_with(root + "/");
}

std::vector<std::string> formatSessionLine(const JSONValue &session, const Environment &env)
{
    std::vector<std::string> lines{"  - running=" + std::string(isRunning(session) ? "yes" : "no") +
                                   " * updated=" + relativeAgeText(stringAt(&session, "updated_at"), env.now) + " * " +
                                   cleanTitle(stringAt(&session, "title"), 90).value_or("Untitled")};
    lines.push_back("    id: " + stringAt(&session, "session_id").value_or("unknown") +
                    " * state: " + stringAt(&session, "state").value_or("unknown"));
    if (auto path = stringAt(&session, "path")) {
        lines.push_back("    path: " + *path);
        // Git details are added only for sessions inside a Codex worktree; elsewhere they are left
        // out even if present.
        auto git = stringAt(&session, "git");
        if (git && isCodexWorktreePath(*path, env.homeDirectory))
            lines.push_back("    git: " + *git);
    }
    return lines;
}

// One-line form for headings. Title, id and state are always shown, with fallbacks, while path,
// age and permission are added only when present.
std::string sessionSummaryText(const JSONValue &session, const Environment &env)
{
    std::vector<std::string> parts{stringAt(&session, "title").value_or("Untitled") + " (" +
                                   stringAt(&session, "session_id").value_or("unknown") +
                                   ", running=" + (isRunning(session) ? "yes" : "no") +
                                   ", state=" + stringAt(&session, "state").value_or("unknown") + ")"};
    if (auto path = stringAt(&session, "path"))
        parts.push_back(*path);
    if (auto updated = stringAt(&session, "updated_at"))
        parts.push_back("updated " + relativeAgeText(updated, env.now));
    if (auto permission = stringAt(&session, "permission"))
        parts.push_back("permission " + *permission);
    return CodexText::join(parts, " - ");
}

std::string historyPageHeader(std::string_view label, int64_t count, const JSONValue &result)
{
    using ToolText::integerValue;
    // `seen` is the position of the page's last item, and the range is counted back from it. With
    // 10 items, seen_count 50 and total_count 120, the header reads "41-50 of 120". Without
    // seen_count, the page is taken to end at the total: "111-120 of 120".
    const int64_t offset = integerValue(result["offset"]).value_or(0);
    auto seenValue = integerValue(result["seen_count"]);
    if (!seenValue)
        seenValue = integerValue(result["total_count"]);
    const int64_t seen = seenValue.value_or(count);
    auto totalValue = integerValue(result["total_count"]);
    // With no total given, it is estimated as seen plus offset, but not below the page's own
    // count: 10 items at offset 5 give "1-10 of 15". Saturating sums keep extreme input from
    // overflowing.
    const int64_t total = totalValue ? *totalValue : std::max(ToolText::saturatingAdd(seen, offset), count);
    const std::string prefix = "[" + std::string(label) + " (";
    if (count == 0)
        return prefix + "0 of " + std::to_string(total) + " items)]";
    // Held at 1 or more, because a `seen` smaller than the count would otherwise give a zero or
    // negative start.
    const int64_t first = std::max<int64_t>(ToolText::saturatingAdd(ToolText::saturatingSub(seen, count), 1), 1);
    return prefix + std::to_string(first) + "-" + std::to_string(seen) + " of " + std::to_string(total) + " items)]";
}

std::string runOptionsText(const JSONValue *value)
{
    if (!value || !value->objectValue())
        return "default";
    // The three values keep a fixed order, and fast mode is always spelled out, so an absent flag
    // reads the same as false.
    return stringAt(value, "model").value_or("default") + ", " +
        stringAt(value, "reasoning_effort").value_or("default") + ", " +
        (boolAt(value, "fast_mode") == true ? "fast_mode=true" : "fast_mode=false");
}

std::string approvalRowText(const JSONValue &approval)
{
    const std::string id = stringAt(&approval, "approval_id").value_or("unknown");
    std::string summary = stringAt(&approval, "summary").value_or("pending approval");
    constexpr std::string_view kPrefix = "Codex waitingOnApproval: ";
    if (summary.starts_with(kPrefix))
        summary.erase(0, kPrefix.size());
    // The id already opens the row, so its mention inside the summary is removed: "Codex
    // waitingOnApproval: run ls. approval_id: a1" becomes "approval_id: a1 - run ls". The search
    // resumes at the same position because erasing moves the following text there.
    const std::string marker = ". approval_id: " + id;
    for (size_t at = summary.find(marker); at != std::string::npos; at = summary.find(marker, at))
        summary.erase(at, marker.size());
    return "approval_id: " + id + " - " + summary;
}

std::string renderToolResult(const std::optional<std::string> &action, const JSONValue &result)
{
    return renderToolResult(action, result, Environment::current());
}

std::string renderToolResult(const std::optional<std::string> &action, const JSONValue &result, const Environment &env)
{
    // Tested before the action, so a failed call shows its message whatever tool was used.
    if (stringAt(&result, "status") == "error")
        return "Codex error: " + stringAt(&result, "message").value_or("Unknown error");
    // No action becomes an empty name, which matches no branch and ends at the generic item list,
    // as an unknown action does.
    const std::string name = action.value_or("");

    if (name == "list_session")
        return ToolText::trimmed(CodexText::join(listLines(result, env), "\n"));
    if (name == "new_session") {
        auto lines = labelledSummary("Created session", result["created_session"], env);
        appendAll(lines, messageLines(result));
        return CodexText::join(withoutEmpty(std::move(lines)), "\n");
    }
    if (name == "open_session") {
        auto lines = labelledSummary("open session", result["opened_session"], env);
        appendAll(lines, itemLines(result["items"], "history items", result));
        return CodexText::join(withoutEmpty(std::move(lines)), "\n");
    }
    if (name == "send_message") {
        auto lines = beforeActionLines(result, "pre_action_notification", "send_message");
        appendAll(lines, messageLines(result));
        // Not passed through withoutEmpty, unlike the neighbouring actions, so empty lines from a
        // notification are kept.
        return CodexText::join(lines, "\n");
    }
    if (name == "interrupt") {
        auto lines = beforeActionLines(result, "pre_action_notification", "interrupt");
        appendAll(lines, interruptLines(result["interrupt"]));
        return CodexText::join(withoutEmpty(std::move(lines)), "\n");
    }
    if (name == "get_history") {
        auto lines = currentSessionLines(result["active_session"], env);
        appendAll(lines, itemLines(result["items"], "history items", result));
        return CodexText::join(withoutEmpty(std::move(lines)), "\n");
    }
    if (name == "respond_approval")
        return CodexText::join(approvalLines(result["approval_response"]), "\n");
    if (name == "set_permission")
        return CodexText::join(permissionLines(result["permission"]), "\n");
    if (name == "set_model")
        return CodexText::join(modelLines(result), "\n");
    return CodexText::join(itemLines(result["items"], "items", result), "\n");
}

}  // namespace CodexToolText
