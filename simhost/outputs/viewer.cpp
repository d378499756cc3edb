#include "simhost/outputs/viewer.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string_view>

#include "plugin/natives.h"
#include "rules/rules.h"
#include "simhost/outputs/report.h"
#include "viewer_assets.h"

namespace sim {

namespace {
// A velocity component the plugin read or wrote, in hundredths: what the
// page shows, in few characters. JSON has no NaN or infinity, so those go as
// strings that Number() understands.
std::string hundredths(float f) {
    if (std::isnan(f)) return "\"NaN\"";
    if (std::isinf(f)) return f > 0 ? "\"Infinity\"" : "\"-Infinity\"";
    // 12.5 becomes 1250. The clamp keeps huge floats within what llround can return, and within
    // the range where a script's numbers hold whole values exactly.
    const double v = std::clamp(static_cast<double>(f) * 100.0, -1e15, 1e15);
    return std::to_string(static_cast<long long>(std::llround(v)));
}

// Tenths, as whole numbers: enough for the map and small as text. Far-off
// values are clamped so that the page's numbers stay exact.
std::int64_t tenths(float f) {
    // Callers have to sort out NaN and infinity first: a NaN passes through the clamp, and
    // rounding it has no defined result.
    const double v = std::clamp(static_cast<double>(f) * 10.0, -1e14, 1e14);
    return static_cast<std::int64_t>(std::llround(v));
}

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        // Plain char may be signed; without the cast the bytes of non-ASCII text would be negative
        // and pass for control characters. As it is, they are copied unchanged.
        const unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || c == '<' || c == '>' || c == '&') {
            // Also keeps "</script>" out of the page's data block.
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", u);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Characters are tested first, since the model tests would otherwise let them fall through to 'g'.
char kindOf(const World& world, const std::set<std::int32_t>& characters, std::int32_t handle, const Entity& e) {
    if (characters.count(handle)) return 'c';
    if (world.helicopterModels.count(e.model)) return 'h';
    if (world.planeModels.count(e.model)) return 'p';
    return 'g';
}

std::size_t indexOf(ViewerLog& log, std::int32_t handle, char kind) {
    auto [it, added] = log.index.emplace(handle, log.entities.size());
    if (added) {
        ViewerLog::Known known;
        known.handle = handle;
        known.kind = kind;
        log.entities.push_back(known);
    }
    return it->second;
}

// The codes of the page's script: a speed-up, a throw, an engine cut, a launch.
char actCode(ActKind kind) {
    switch (kind) {
        case ActKind::speedUp: return '0';
        case ActKind::throwUp: return '1';
        case ActKind::engineCut: return '2';
        case ActKind::launch: return '3';
    }
    return '?';
}

// Adds one named array to an object that already begins with "{"; a length over 1 means something
// precedes it and a comma is needed. Items may hold several numbers joined by commas, which end up
// flat in the array. An empty list leaves no key at all.
void list(std::string& out, const char* key, const std::vector<std::string>& items) {
    if (items.empty()) return;
    out += out.size() > 1 ? "," : "";
    out += std::string("\"") + key + "\":[";
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
    out += "]";
}
// Text in the page's markup: its < and & as entities.
std::string htmlText(const std::string& text) {
    std::string out;
    for (const char c : text) out += c == '<' ? "&lt;" : c == '&' ? "&amp;" : std::string(1, c);
    return out;
}

// JSON made elsewhere, made safe inside the page's data block: <, > and &
// stand only in its strings, where their escapes read the same.
std::string scriptSafe(const std::string& json) {
    std::string out;
    for (const char c : json)
        out += c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : c == '&' ? "\\u0026" : std::string(1, c);
    return out;
}

std::string failureJson(const PageFailure* f) {
    if (!f) return "null";
    const bool recorded = !f->record.rule.empty() || !f->record.message.empty();
    std::ostringstream out;
    out << "{\"frame\":" << f->frame << ",\"call\":" << f->call << ",\"message\":" << jsonString(f->message)
        << ",\"expected\":" << jsonString(f->expected) << ",\"made\":" << jsonString(f->made)
        << ",\"plugin\":" << (f->plugin ? "true" : "false")
        << ",\"record\":" << (recorded ? scriptSafe(rules::failureJson(f->record)) : "null") << ",\"report\":[";
    for (std::size_t i = 0; i < f->report.size(); ++i) out << (i ? "," : "") << jsonString(f->report[i]);
    // The handles last: the hunt's tests find the object's end by them.
    out << "],\"handles\":[";
    for (std::size_t i = 0; i < f->handles.size(); ++i) out << (i ? "," : "") << f->handles[i];
    out << "]}";
    return std::move(out).str();
}

// Fills a page template in order: each upTo writes the template as far as
// the next marker and steps over it, so that what goes there follows.
struct PageFill {
    // Held by reference, so the template string has to outlive the filler.
    const std::string& page;
    std::ostringstream& out;
    std::size_t at = 0;
    void upTo(const std::string& marker) {
        // Each marker has to occur in the template after the one before it. The search looks at
        // the template alone, so inserted text that happens to contain a marker has no effect.
        const std::size_t found = page.find(marker, at);
        out << page.substr(at, found - at);
        at = found + marker.size();
    }
    void rest() { out << page.substr(at); }
};
}  // namespace

namespace {
// The natives that take a character or a vehicle first: all but these.
bool firstArgumentIsEntity(std::string_view name) {
    if (name == "localCharacter" || name == "isHelicopterModel" || name == "isPlaneModel") return false;
    return std::any_of(std::begin(nativeTable), std::end(nativeTable),
                       [&](const NativeEntry& n) { return n.name == name; });
}

bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Where the handle that the call opened at open names first is written in
// hex, 0x... up to the comma or parenthesis after it: its span and value.
struct HexHandle {
    std::size_t from = 0, to = 0;
    std::int32_t value = 0;
};
std::optional<HexHandle> hexHandleAt(const std::string& text, std::size_t open) {
    std::size_t start = open;
    while (start > 0 && nameChar(text[start - 1])) --start;
    if (!firstArgumentIsEntity(std::string_view(text).substr(start, open - start))) return {};
    const std::size_t from = open + 1;
    if (text.compare(from, 2, "0x") != 0) return {};
    std::size_t to = from + 2;
    while (to < text.size() && std::isxdigit(static_cast<unsigned char>(text[to]))) ++to;
    if (to == from + 2 || to - from > 18 || to >= text.size() || (text[to] != ',' && text[to] != ')')) return {};
    const unsigned long long value = std::strtoull(text.c_str() + from + 2, nullptr, 16);
    return HexHandle{from, to, static_cast<std::int32_t>(static_cast<std::uint32_t>(value))};
}

// The handle that a call written as the checker writes it, NAME(0x..., ...),
// names first; none for another native or another shape.
std::optional<std::int32_t> handleNamed(const std::string& call) {
    const std::size_t open = call.find('(');
    if (open == std::string::npos) return {};
    if (const std::optional<HexHandle> h = hexHandleAt(call, open)) return h->value;
    return {};
}
}  // namespace

std::string decimalHandles(const std::string& text) {
    std::string out;
    std::size_t done = 0;
    for (std::size_t open = text.find('('); open != std::string::npos; open = text.find('(', open + 1))
        if (const std::optional<HexHandle> h = hexHandleAt(text, open)) {
            out.append(text, done, h->from - done);
            out += std::to_string(h->value);
            done = h->to;
        }
    return out + text.substr(done);
}

PageFailure pageFailure(int frame, std::size_t callInFrame, const rules::Failure& record, const Call* made) {
    PageFailure f;
    f.frame = frame;
    f.call = callInFrame + 1;
    f.record = record;
    const std::string& message = record.message;
    // The rules' record decodes both calls and names the entities: taken as
    // it is. The message is read only for a record that does not.
    if (record.expected) {
        f.message = message;
        f.expected = record.expected->text;
        f.made = record.got ? record.got->text : "none: the frame's calls end here";
        f.handles = record.entities;
        return f;
    }
    // "[RULE: ]expected E[ (RULE)], got M" or "..., but the frame's calls end here".
    const std::size_t expected = message.find("expected ");
    std::string left = message;
    if (expected != std::string::npos) {
        left = message.substr(expected + 9);
        const std::size_t got = left.rfind(", got ");
        const std::size_t ended = left.rfind(", but the frame's calls end here");
        if (got != std::string::npos) {
            f.made = left.substr(got + 6);
            left.resize(got);
        } else if (ended != std::string::npos) {
            f.made = "none: the frame's calls end here";
            left.resize(ended);
        }
        // The rule in parentheses after the call: the one opened after a space.
        if (!left.empty() && left.back() == ')') {
            int depth = 0;
            for (std::size_t i = left.size(); i-- > 0;) {
                depth += left[i] == ')' ? 1 : left[i] == '(' ? -1 : 0;
                if (depth == 0) {
                    if (i > 0 && left[i - 1] == ' ') left.resize(i - 1);
                    break;
                }
            }
        }
        f.expected = left;
    }
    if (made && f.made.empty() && expected != std::string::npos) f.made = rules::describe(*made);
    auto add = [&](std::optional<std::int32_t> h) {
        if (h && std::find(f.handles.begin(), f.handles.end(), *h) == f.handles.end()) f.handles.push_back(*h);
    };
    add(handleNamed(f.expected));
    if (made && made->fn == Fn::native && !made->args.empty() && firstArgumentIsEntity(made->name))
        add(static_cast<std::int32_t>(static_cast<std::uint32_t>(made->args[0])));
    else add(handleNamed(f.made));
    f.message = decimalHandles(message);
    f.expected = decimalHandles(f.expected);
    f.made = decimalHandles(f.made);
    return f;
}

PageFailure pluginFailure(int frame, std::size_t callsMade, const std::string& message, const Call* last) {
    PageFailure f;
    f.frame = frame;
    f.call = callsMade;
    f.message = decimalHandles(message.substr(0, message.find('\n')));
    f.plugin = true;
    std::istringstream lines(message);
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 2, "  ") == 0) f.report.push_back(line.substr(2));
    if (last) f.made = decimalHandles(rules::describe(*last));
    return f;
}

void addViewerFrame(ViewerLog& log, const World& after, const FrameActs& acts) {
    const std::set<std::int32_t> characters = charactersOf(after);

    std::vector<std::string> moves, gone, notFinite, health, kinds, tracked, done;
    // Sized for the entities known so far and extended in the loop as new ones are appended.
    std::vector<bool> seen(log.entities.size(), false);
    for (const auto& [handle, e] : after.entities) {
        // Skipped entities stay unseen, so one that was present before is reported as gone further
        // down.
        if (e.exists == 0) continue;
        const char kind = kindOf(after, characters, handle, e);
        const std::size_t i = indexOf(log, handle, kind);
        if (i >= seen.size()) seen.resize(i + 1, false);
        seen[i] = true;
        ViewerLog::Known& k = log.entities[i];
        if (k.kind != kind) {
            k.kind = kind;
            kinds.push_back(std::to_string(i) + ",\"" + kind + "\"");
        }
        const float* values[6] = {&e.position[0], &e.position[1], &e.position[2],
                                  &e.velocity[0], &e.velocity[1], &e.velocity[2]};
        bool finite = true;
        std::int64_t q[6];
        for (int c = 0; c < 6; ++c) {
            finite = finite && std::isfinite(*values[c]);
            // A component that is not finite repeats its last value, which makes its difference 0
            // and leaves a usable base for the next finite one. A newly present entity starts it
            // at 0.
            q[c] = std::isfinite(*values[c]) ? tenths(*values[c]) : (k.present ? k.q[c] : 0);
        }
        if (!finite) notFinite.push_back(std::to_string(i));
        k.notFinite = !finite;
        std::string delta = std::to_string(i);
        // An entity that has just appeared is written even if nothing differs from zero, and its
        // differences are then the full values. An x of 10.0 is first written as 100, and a move
        // to 10.3 as 3.
        bool moved = !k.present;
        for (int c = 0; c < 6; ++c) {
            const std::int64_t d = q[c] - (k.present ? k.q[c] : 0);
            moved = moved || d != 0;
            delta += ',';
            delta += std::to_string(d);
            // The rounded value is stored, not the raw one, so rounding errors do not add up over
            // many frames.
            k.q[c] = q[c];
        }
        if (moved) moves.push_back(delta);
        if (!k.present || k.health != e.health || k.maxHealth != e.maxHealth)
            health.push_back(std::to_string(i) + "," + std::to_string(e.health) + "," + std::to_string(e.maxHealth));
        k.health = e.health;
        k.maxHealth = e.maxHealth;
        // Set last, because the tests above still need to know whether the entity was there in the
        // frame before.
        k.present = true;
    }
    for (std::size_t i = 0; i < log.entities.size(); ++i)
        if (log.entities[i].present && !(i < seen.size() && seen[i])) {
            log.entities[i].present = false;
            gone.push_back(std::to_string(i));
        }

    // With the effect off the list is left as it was, which matches the count carried in the
    // summary.
    if (acts.effect && acts.tracked != log.tracked) {
        log.tracked = acts.tracked;
        // A handle the world does not hold still gets a position here, but it is not marked as
        // present.
        for (std::int32_t h : log.tracked) tracked.push_back(std::to_string(indexOf(log, h, 'g')));
        if (tracked.empty()) tracked.push_back("-1");  // emptied
    }
    // Each act flat: its code and the entity; then, but for an engine cut,
    // the velocity read before (null for the launch, which reads none) and
    // the one written.
    for (const Act& act : acts.acts) {
        // With the entity at position 4, a speed-up from 10, 0, 0 to 50, 0, 0 becomes
        // 0,4,1000,0,0,5000,0,0 and an engine cut just 2,4. The reader must look at the code first
        // to know how many numbers follow.
        std::string item(1, actCode(act.kind));
        item += ',';
        item += std::to_string(indexOf(log, act.handle, act.kind == ActKind::launch ? 'c' : 'g'));
        if (act.kind != ActKind::engineCut) {
            for (std::size_t c = 0; c < 3; ++c) {
                item += ',';
                item += act.reading && c < act.reading->result.size() ? hundredths(slotFloat(act.reading->result[c]))
                                                                      : "null";
            }
            // Argument 0 is the entity's handle, so the velocity starts at 1; a missing component
            // is written as 0.
            for (std::size_t c = 1; c <= 3; ++c) {
                item += ',';
                item += hundredths(c < act.write->args.size() ? slotFloat(act.write->args[c]) : 0.0f);
            }
        }
        done.push_back(item);
    }

    // The local character and its vehicle as the plugin finds them; the
    // reference point is where that vehicle stands (handle 0's answer when
    // there is none).
    auto find = [&](std::int32_t h) -> const Entity* {
        auto it = after.entities.find(h);
        return it == after.entities.end() ? nullptr : &it->second;
    };
    const Entity* character = find(after.localCharacter);
    const std::int32_t localHandle = character && character->exists ? after.localCharacter : 0;
    const Entity* localEntity = find(localHandle);
    const std::int32_t ownHandle = localEntity && localEntity->inAnyVehicle ? localEntity->vehicle : 0;
    // Gives -1 for handle 0 and for an entity that is unknown or gone. It relies on the present
    // flags, so it has to run after the loops that settle them.
    auto presentIndex = [&](std::int32_t h) -> std::int64_t {
        auto it = log.index.find(h);
        return h != 0 && it != log.index.end() && log.entities[it->second].present
                   ? static_cast<std::int64_t>(it->second)
                   : -1;
    };
    const std::int64_t local = presentIndex(localHandle), own = presentIndex(ownHandle);
    const Entity* ownEntity = find(ownHandle);
    std::int64_t reference[2] = {0, 0};
    if (ownEntity)
        for (int c = 0; c < 2; ++c)
            reference[c] = std::isfinite(ownEntity->position[c]) ? tenths(ownEntity->position[c]) : log.reference[c];

    std::string frame = "{";
    if (acts.effect) frame += "\"e\":1";
    list(frame, "m", moves);
    list(frame, "g", gone);
    list(frame, "n", notFinite);
    list(frame, "h", health);
    list(frame, "k", kinds);
    list(frame, "t", tracked);
    list(frame, "a", done);
    // Like the lists above, written only on a change; the reference point below goes out with both
    // coordinates even if just one moved.
    if (local != log.local) list(frame, "c", {std::to_string(local)});
    if (own != log.own) list(frame, "o", {std::to_string(own)});
    if (reference[0] != log.reference[0] || reference[1] != log.reference[1])
        list(frame, "r", {std::to_string(reference[0]), std::to_string(reference[1])});
    frame += "}";
    // The log is updated after the comparisons, which need the values of the frame before.
    log.local = local;
    log.own = own;
    log.reference[0] = reference[0];
    log.reference[1] = reference[1];

    // The first frame has nothing to compare with, so entry i holds the step into frame i + 1.
    if (log.count > 0) log.clockSteps.push_back(static_cast<std::int64_t>(after.fileTime - log.lastClock));
    log.lastClock = after.fileTime;
    log.frames += (log.count ? ",\n" : "") + frame;
    ++log.count;
}

std::string viewerPage(const ViewerLog& log, const Scenario& scenario, const std::string& title,
                       const PageFailure* failure, const std::string& tuning) {
    // Clock jumps: frames whose clock moved away from the run's usual step by
    // more than a step (a frame rate that wobbles is no jump).
    std::map<std::int64_t, int> stepCounts;
    for (std::int64_t step : log.clockSteps) ++stepCounts[step];
    std::int64_t usual = 0;
    int most = 0;
    for (const auto& [step, n] : stepCounts)
        if (n > most) {
            most = n;
            usual = step;
        }
    std::string jumps;
    for (std::size_t i = 0; i < log.clockSteps.size(); ++i)
        if (std::llabs(log.clockSteps[i] - usual) > std::max<std::int64_t>(std::llabs(usual), 10000)) {
            jumps += jumps.empty() ? "[" : ",[";
            jumps += std::to_string(i + 1);
            jumps += ',';
            jumps += std::to_string(log.clockSteps[i] - usual);
            jumps += ']';
        }

    std::string entities;
    for (const ViewerLog::Known& k : log.entities) {
        auto note = scenario.notes.find(k.handle);
        entities += entities.empty() ? "[[" : ",[";
        entities += std::to_string(k.handle);
        entities += ",\"";
        entities += k.kind;
        entities += '"';
        if (note != scenario.notes.end()) {
            entities += ',';
            entities += jsonString(note->second);
        }
        entities += ']';
    }
    std::string marks;
    for (const Scenario::Mark& m : scenario.marks)
        marks += (marks.empty() ? "[[" : ",[") + std::to_string(m.frame) + "," + jsonString(m.note) + "]";

    std::ostringstream out;
    const std::string page = viewer_assets::page;
    PageFill fill{page, out};
    fill.upTo("@TITLE@");
    out << htmlText(title);
    fill.upTo("/*@CSS@*/");
    out << viewer_assets::css;
    fill.upTo("@DATA@");
    out << "{\"title\":" << jsonString(title) << ",\"description\":" << jsonString(scenario.description)
        << ",\"tuning\":" << jsonString(tuning) << ",\"frames\":" << log.count
        << ",\"entities\":" << (entities.empty() ? "[]" : entities + "]")
        << ",\"marks\":" << (marks.empty() ? "[]" : marks + "]") << ",\"failure\":" << failureJson(failure)
        << ",\"clockJumps\":[" << jumps << "],\"F\":[\n"
        << log.frames << "\n]}";
    fill.upTo("/*@JS@*/");
    out << viewer_assets::js;
    fill.rest();
    return std::move(out).str();
}

// Both pages pass through jsonString, which escapes each less-than sign, so a closing script tag
// inside them cannot end the data block of the outer page.
std::string viewerDiffPage(const std::string& pageA, const std::string& pageB, const DiffPageInfo& info) {
    std::string differing;
    for (const auto& [first, last] : info.differing)
        differing += (differing.empty() ? "[" : ",[") + std::to_string(first) + "," + std::to_string(last) +
                     "]";  // [first,last],...
    std::ostringstream out;
    const std::string page = viewer_assets::diffPage;
    PageFill fill{page, out};
    fill.upTo("@TITLE@");
    out << htmlText(info.names[0] + " and " + info.names[1] + " over " + info.title);
    fill.upTo("@DATA@");
    // Each run's page goes in whole, as a JSON string: the script shows it
    // in a frame of its own.
    out << "{\"names\":[" << jsonString(info.names[0]) << "," << jsonString(info.names[1])
        << "],\"title\":" << jsonString(info.title) << ",\"frames\":" << info.frames
        << ",\"firstFrame\":" << info.firstFrame << ",\"firstCall\":" << info.firstCall
        << ",\"firstText\":" << jsonString(info.firstText) << ",\"differing\":[" << differing << "],\n\"pages\":["
        << jsonString(pageA) << ",\n"
        << jsonString(pageB) << "]}";
    fill.upTo("/*@JS@*/");
    out << viewer_assets::diffJs;
    fill.rest();
    return std::move(out).str();
}

}  // namespace sim
