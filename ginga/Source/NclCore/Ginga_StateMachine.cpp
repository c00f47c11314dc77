#include <new>
#include <vector>

#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

const char* const kTransitionNames[GINGA_TRANSITION_COUNT] = {"start", "stop", "pause", "resume", "abort"};

// A transition asked for by an action.
struct Request {
    GingaStateMachine* machine;
    int8_t transition;
    uint8_t silent;
};

// A transition whose event has been sent and whose actions' transitions (pending[next, end))
// run before its own state change; a frame without machine only runs its requests.
struct Frame {
    GingaStateMachine* machine;
    GingaState* from;
    int8_t transition;
    int8_t outer;  // the machine's dispatching before this frame
    size_t begin, next, end;
};

// The transitions of one outermost call on this thread. While it runs, a transition asked for
// anywhere on the thread is a request of the frame whose event is being sent.
struct Drive {
    std::vector<Request> pending;
    std::vector<Frame> frames;
};

thread_local Drive* t_drive = nullptr;

void Allow(GingaState* from, int transition, GingaState* to, int event) {
    from->next[transition] = to;
    from->event[transition] = event;
    from->allowed[transition] = 1;
}

uint8_t Bit(int transition) { return (uint8_t)(1u << transition); }

void Begin(Drive* d, const Request& r) {
    GingaStateMachine* m = r.machine;
    int transition = r.transition;
    if (!m->current || !m->owner) return;
    GingaState* from = m->current;
    if (!from->allowed[transition]) {
        // A start asked for by the links of this node's own end: the node starts again once it
        // has ended ("onEnd A starts A"), as the links' event still sees it occurring.
        if (transition == GINGA_TRANSITION_START &&
            (m->dispatching == GINGA_TRANSITION_STOP || m->dispatching == GINGA_TRANSITION_ABORT))
            m->pendingStart = 1;
        return;
    }
    if (m->underWay & Bit(transition)) {
        // Its links asked for it again before it ended: a cycle, which would repeat for ever.
        GINGA_TRACE(GINGA_CORE, "State transition already under way [Node : %s] [Transition : %s]\n",
                    m->owner->id ? m->owner->id : "", kTransitionNames[transition]);
        return;
    }
    Frame f = {m, from, (int8_t)transition, m->dispatching, d->pending.size(), 0, 0};
    m->underWay |= Bit(transition);
    // The event goes out while the node is still in its old state; what its actions ask for
    // collects in pending.
    if (!r.silent) {
        m->dispatching = (int8_t)transition;
        GingaNode_SendEvent(m->owner, from->event[transition], 0, 0);
    }
    f.next = f.begin;
    f.end = d->pending.size();
    d->frames.push_back(f);
}

void Finish(Drive* d) {
    Frame f = d->frames.back();
    d->frames.pop_back();
    d->pending.resize(f.begin);
    GingaStateMachine* m = f.machine;
    if (!m) return;
    m->dispatching = f.outer;
    m->underWay &= (uint8_t)~Bit(f.transition);
    size_t mark = d->pending.size();
    // An action run by the event may already have moved this node on: that state stands.
    if (m->current == f.from) {
        GingaState* to = f.from->next[f.transition];
        GINGA_TRACE(GINGA_CORE, "State Changed [Node : %s] [State : %s -> %s]\n", m->owner->id ? m->owner->id : "",
                    f.from->name, to->name);
        GingaNode_StateChanged(m->owner, f.from->id, to->id);
        m->current = to;
        if (m->pendingStart && m->dispatching < 0) {
            m->pendingStart = 0;
            d->pending.push_back({m, GINGA_TRANSITION_START, 0});
        }
    }
    // What the state change itself asked for runs now, before the frame below goes on.
    if (d->pending.size() > mark) d->frames.push_back({nullptr, nullptr, 0, 0, mark, mark, d->pending.size()});
}

void Run(Drive* d, const Request& first) {
    d->pending.push_back(first);
    d->frames.push_back({nullptr, nullptr, 0, 0, 0, 0, 1});
    while (!d->frames.empty()) {
        Frame& f = d->frames.back();
        if (f.next < f.end) {
            Request r = d->pending[f.next++];
            Begin(d, r);
        } else {
            Finish(d);
        }
    }
}

}  // namespace

GingaStateMachine* GingaStateMachine_Create(void) {
    GingaStateMachine* m = (GingaStateMachine*)GINGA_OS->OS_Malloc(sizeof(GingaStateMachine) + 1);
    if (m) GINGA_OS->OS_Memset(m, 0, sizeof(GingaStateMachine) + 1);
    return m;
}

void GingaStateMachine_Init(GingaStateMachine* m, GingaNode* owner) {
    if (!m) return;
    GINGA_OS->OS_Memset(m, 0, sizeof(*m));
    GingaState* occurring = &m->states[0];
    GingaState* sleeping = &m->states[1];
    GingaState* paused = &m->states[2];
    occurring->name = "occuring";
    occurring->id = GINGA_STATE_OCCURRING;
    sleeping->name = "sleeping";
    sleeping->id = GINGA_STATE_SLEEPING;
    paused->name = "paused";
    paused->id = GINGA_STATE_PAUSED;
    Allow(sleeping, GINGA_TRANSITION_START, occurring, GINGA_EVENT_ON_BEGIN);
    Allow(occurring, GINGA_TRANSITION_STOP, sleeping, GINGA_EVENT_ON_END);
    Allow(occurring, GINGA_TRANSITION_PAUSE, paused, GINGA_EVENT_ON_PAUSE);
    Allow(occurring, GINGA_TRANSITION_ABORT, sleeping, GINGA_EVENT_ON_ABORT);
    Allow(paused, GINGA_TRANSITION_START, occurring, GINGA_EVENT_ON_BEGIN);
    Allow(paused, GINGA_TRANSITION_STOP, sleeping, GINGA_EVENT_ON_END);
    Allow(paused, GINGA_TRANSITION_RESUME, occurring, GINGA_EVENT_ON_RESUME);
    Allow(paused, GINGA_TRANSITION_ABORT, sleeping, GINGA_EVENT_ON_ABORT);
    m->occuringState = occurring;
    m->sleepingState = sleeping;
    m->pausedState = paused;
    m->current = sleeping;
    m->owner = owner;
    m->dispatching = -1;
}

void GingaStateMachine_DoTransition(GingaStateMachine* m, int transition, int silent) {
    if (!m || transition < 0 || transition >= GINGA_TRANSITION_COUNT || !m->current || !m->owner) return;
    Request r = {m, (int8_t)transition, (uint8_t)(silent ? 1 : 0)};
    if (t_drive) {
        t_drive->pending.push_back(r);
        return;
    }
    Drive d;
    t_drive = &d;
    try {
        Run(&d, r);
    } catch (const std::bad_alloc&) {
        // No room for the work list: what is under way is abandoned, the machines left as they are.
        for (const Frame& f : d.frames)
            if (f.machine) {
                f.machine->dispatching = f.outer;
                f.machine->underWay = 0;
            }
        GINGA_TRACE(GINGA_CORE, "State transition abandoned: no memory for the transitions of links / Error\n");
    }
    t_drive = nullptr;
}

int GingaStateMachine_GetCurrentState(const GingaStateMachine* m) {
    return m && m->current ? m->current->id : GINGA_STATE_NONE;
}
