#include "NclCore/Ginga_Runtime.h"
#include "Porting/GingaDebugPolicy.h"

namespace {

// Depth of transitions nested through actions on this thread.
thread_local int t_depth = 0;

void Allow(GingaState* from, int transition, GingaState* to, int event) {
    from->next[transition] = to;
    from->event[transition] = event;
    from->allowed[transition] = 1;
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
    GingaState* from = m->current;
    if (!from->allowed[transition]) {
        // A start asked for by the links of this node's own end: the node starts again once it
        // has ended ("onEnd A starts A"), as the links' event still sees it occurring.
        if (transition == GINGA_TRANSITION_START &&
            (m->dispatching == GINGA_TRANSITION_STOP || m->dispatching == GINGA_TRANSITION_ABORT))
            m->pendingStart = 1;
        return;
    }
    if (t_depth >= GINGA_MAX_TRANSITION_DEPTH) {
        GINGA_TRACE(GINGA_CORE, "State transition depth limit( %d ) reached [Node : %s] / Error\n",
                    GINGA_MAX_TRANSITION_DEPTH, m->owner->id ? m->owner->id : "");
        return;
    }
    GingaState* to = from->next[transition];
    t_depth++;
    // The event goes out while the node is still in its old state.
    if (!silent) {
        int8_t outer = m->dispatching;
        m->dispatching = (int8_t)transition;
        GingaNode_SendEvent(m->owner, from->event[transition], 0, 0);
        m->dispatching = outer;
    }
    // An action run by the event may already have moved this node on: that state stands.
    if (m->current == from) {
        GINGA_TRACE(GINGA_CORE, "State Changed [Node : %s] [State : %s -> %s]\n", m->owner->id ? m->owner->id : "",
                    from->name, to->name);
        GingaNode_StateChanged(m->owner, from->id, to->id);
        m->current = to;
        if (m->pendingStart && m->dispatching < 0) {
            m->pendingStart = 0;
            GingaStateMachine_DoTransition(m, GINGA_TRANSITION_START, 0);
        }
    }
    t_depth--;
}

int GingaStateMachine_GetCurrentState(const GingaStateMachine* m) {
    return m && m->current ? m->current->id : GINGA_STATE_NONE;
}
