#include "apply.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <new>

#include "cell.h"
#include "queue.h"

namespace blobule {

// A meal being summed: its eater, the events left and the next of them, and the mass gained.
struct meal_step {
    int32_t eater;
    int32_t left;
    const queue_node* node;
    int64_t gained;
};

namespace {

// A settled mass: the mass after the meal in the low 32 bits, whether the meal grew the eater,
// and a mark that tells a settled mass from none.
constexpr int64_t settled_mark = int64_t{1} << 40;
constexpr int64_t settled_grown = int64_t{1} << 32;

int32_t settled_mass(int64_t settled) {
    return static_cast<int32_t>(static_cast<uint32_t>(settled & 0xffffffff));
}

// What one at a time would leave: growth by each positive amount in turn, capped.
int64_t meal_settle(const cell* eater, int64_t gained) {
    if (gained <= 0)
        return settled_mark | static_cast<uint32_t>(eater->mass);
    const int64_t mass = std::min<int64_t>(int64_t{eater->mass} + gained, eater->mass_cap);
    return settled_mark | settled_grown | static_cast<uint32_t>(static_cast<int32_t>(mass));
}

// The mass that the event of the eater of meal e_meal on victim v takes: v's mass after its meal
// if that stands earlier in the queue, else v's mass as phase 2 found it; or -1 when that
// earlier meal is not settled yet.
int64_t amount_of(const eater_table* t, int64_t e_meal, int32_t victim) {
    const int64_t meal = eater_meal_of(t, victim);
    const eater_mass& mass = t->masses[meal];
    if (meal < e_meal && mass.events_nb > 0) {
        const int64_t settled = t->meals[meal].settled.load(std::memory_order_relaxed);
        return settled == 0 ? -1 : settled_mass(settled);
    }
    return mass.mass;
}

// The mass of eater after its meal, and of every earlier meal it needs, settled. The recursion
// is a stack of its own: each step goes to a strictly earlier meal, so it is never deeper than
// the cells, but a chain of eaters could be too deep for the thread's stack.
void meal_mass_settle(meal_step* steps, [[maybe_unused]] int32_t steps_nb, const eater_table* t,
                      const cell* cells, int32_t eater) {
    const int64_t meal = eater_meal_of(t, eater);
    if (t->meals[meal].settled.load(std::memory_order_relaxed) != 0)
        return;
    steps[0] = meal_step{eater, t->masses[meal].events_nb, t->meals[meal].first, 0};
    int32_t depth = 1;
    while (depth > 0) {
        meal_step* s = &steps[depth - 1];
        const int64_t s_meal = eater_meal_of(t, s->eater);
        if (s->left == 0) {
            t->meals[s_meal].settled.store(meal_settle(&cells[s->eater], s->gained),
                                           std::memory_order_relaxed);
            depth--;
            continue;
        }
        const int32_t victim = eat_event_victim(s->node->value);
        assert(eat_event_eater(s->node->value) == s->eater);
        const int64_t amount = amount_of(t, s_meal, victim);
        if (amount < 0) {
            // Settled first; this event is taken again after it.
            const int64_t earlier = eater_meal_of(t, victim);
            assert(depth < steps_nb);
            steps[depth++] =
                meal_step{victim, t->masses[earlier].events_nb, t->meals[earlier].first, 0};
            continue;
        }
        if (amount > 0)
            s->gained += amount;
        // The last event's next is the link to the next chunk, which its taker may be writing.
        if (--s->left > 0)
            s->node = s->node->next;
    }
}

// Events whose victims are fetched ahead of the one summed: the victims lie scattered, the
// nodes mostly in order.
constexpr int32_t lookahead_nb = 32;

// The chunk's meals settled, and their victims marked in the member's own bits.
void chunk_apply(const apply_crew* a, apply_member* m, const eater_table* t, const cell* cells,
                 const eater_chunk* chunk) {
    const bool fetching = a->fetch_ahead;
    const queue_node* ahead = chunk->first;
    int32_t ahead_left = chunk->events_nb;
    for (int32_t i = 0; fetching && i < lookahead_nb && ahead_left > 1; i++, ahead_left--)
        ahead = ahead->next;
    const int64_t meals_first = int64_t{chunk->worker} * t->share_max;
    for (uint32_t eaters = chunk->eaters; eaters != 0; eaters &= eaters - 1) {
        const int32_t k = chunk->k_first + std::countr_zero(eaters);
        eater_meal& meal = t->meals[meals_first + k];
        const int32_t events_nb = t->masses[meals_first + k].events_nb;
        assert(events_nb > 0);
        const int32_t eater = chunk->worker + k * t->workers_nb;
        // Settled already when a later meal needed it first.
        const bool settling = meal.settled.load(std::memory_order_relaxed) == 0;
        int64_t gained = 0;
        const queue_node* node = meal.first;
        for (int32_t left = events_nb; left > 0; left--) {
            if (fetching) {
                __builtin_prefetch(&t->masses[eater_meal_of(t, eat_event_victim(ahead->value))]);
                if (ahead_left > 1) {
                    ahead = ahead->next;
                    ahead_left--;
                }
            }
            const int32_t victim = eat_event_victim(node->value);
            m->eaten[victim / 64] |= uint64_t{1} << victim % 64;
            if (settling) {
                int64_t amount = amount_of(t, meals_first + k, victim);
                if (amount < 0) {
                    meal_mass_settle(m->steps, a->cells_nb, t, cells, victim);
                    amount = amount_of(t, meals_first + k, victim);
                }
                if (amount > 0)
                    gained += amount;
            }
            // The last event's next is the link to the next chunk, which its taker may be
            // writing.
            if (left > 1)
                node = node->next;
        }
        if (settling)
            meal.settled.store(meal_settle(&cells[eater], gained), std::memory_order_relaxed);
    }
}

}  // namespace

apply_crew* apply_crew_alloc(int32_t cells_nb, int32_t members_nb) {
    auto* a = new (std::nothrow) apply_crew{};
    if (a == nullptr)
        return nullptr;
    a->members_max = members_nb;
    a->members_nb = members_nb;
    a->fetch_ahead = true;
    a->cells_nb = cells_nb;
    a->words_nb = (cells_nb + 63) / 64;
    a->members = new (std::nothrow) apply_member[members_nb]{};
    bool ok = a->members != nullptr;
    for (int32_t i = 0; ok && i < members_nb; i++) {
        a->members[i].steps = new (std::nothrow) meal_step[cells_nb];
        a->members[i].eaten = new (std::nothrow) uint64_t[a->words_nb]();
        ok = a->members[i].steps != nullptr && a->members[i].eaten != nullptr;
    }
    if (!ok) {
        apply_crew_free(a);
        return nullptr;
    }
    apply_rewind(a);
    return a;
}

void apply_crew_free(apply_crew* a) {
    if (a->members != nullptr)
        for (int32_t i = 0; i < a->members_max; i++) {
            delete[] a->members[i].steps;
            delete[] a->members[i].eaten;
        }
    delete[] a->members;
    delete a;
}

void apply_rewind(apply_crew* a) {
    a->next_chunk.store(0, std::memory_order_relaxed);
    for (int32_t i = 0; i < a->members_nb; i++) {
        a->members[i].applied_nb = 0;
        std::fill_n(a->members[i].eaten, a->words_nb, 0);
    }
}

void apply_chunks(apply_crew* a, int32_t member, const eater_table* t, const cell* cells) {
    if (member >= a->members_nb)
        return;
    for (;;) {
        const int32_t j = a->next_chunk.fetch_add(1, std::memory_order_relaxed);
        if (j >= t->chunks_nb)
            return;
        apply_chunk(a, member, t, cells, j);
    }
}

void apply_chunk(apply_crew* a, int32_t member, const eater_table* t, const cell* cells,
                 int32_t j) {
    const eater_chunk* chunk = &t->chunks[j];
    if (chunk->events_nb == 0)
        return;
    apply_member* m = &a->members[member];
    eater_chunk_link(t, j);
    chunk_apply(a, m, t, cells, chunk);
    m->applied_nb += chunk->events_nb;
}

void apply_cells(apply_crew* a, const eater_table* t, cell* cells, int32_t id_first,
                 int32_t id_last) {
    // The eaters: the meals of the chunks that found events, their ids within the range. Worker
    // w's ids there are w + k * workers_nb for k in [k_low, k_high).
    const int32_t workers_nb = t->workers_nb;
    for (int32_t w = 0; w < workers_nb; w++) {
        const int64_t k_low =
            id_first <= w ? 0 : (int64_t{id_first} - w + workers_nb - 1) / workers_nb;
        const int64_t k_high =
            id_last <= w ? 0 : (int64_t{id_last} - w + workers_nb - 1) / workers_nb;
        for (int32_t j = t->chunk_first[w] + static_cast<int32_t>(k_low / chunk_cells_nb);
             j < t->chunk_first[w + 1] && t->chunks[j].k_first < k_high; j++) {
            const eater_chunk* chunk = &t->chunks[j];
            uint32_t eaters = chunk->eaters;
            // The positions before k_low and from k_high on are another member's.
            if (chunk->k_first < k_low)
                eaters &= ~uint32_t{0} << (k_low - chunk->k_first);
            if (chunk->k_first + chunk_cells_nb > k_high)
                eaters &= ~uint32_t{0} >> (chunk->k_first + chunk_cells_nb - k_high);
            for (; eaters != 0; eaters &= eaters - 1) {
                const int64_t k = chunk->k_first + std::countr_zero(eaters);
                const int64_t meal = int64_t{w} * t->share_max + k;
                const int64_t settled = t->meals[meal].settled.load(std::memory_order_relaxed);
                assert(settled != 0);
                if ((settled & settled_grown) != 0) {
                    cell* eater = &cells[w + k * workers_nb];
                    eater->mass = settled_mass(settled);
                    eater->radius = cell_radius(eater->mass);
                }
            }
        }
    }
    // The victims: the bits of every member, a word of 64 ids at a time.
    for (int64_t word = id_first / 64; word * 64 < id_last; word++) {
        uint64_t eaten = 0;
        for (int32_t i = 0; i < a->members_nb; i++)
            eaten |= a->members[i].eaten[word];
        if (word * 64 < id_first)
            eaten &= ~uint64_t{0} << (id_first - word * 64);
        if (word * 64 + 64 > id_last)
            eaten &= ~uint64_t{0} >> (word * 64 + 64 - id_last);
        for (; eaten != 0; eaten &= eaten - 1)
            cells[word * 64 + std::countr_zero(eaten)].alive = 0;
    }
}

int64_t apply_events_nb(const apply_crew* a) {
    int64_t events_nb = 0;
    for (int32_t i = 0; i < a->members_nb; i++)
        events_nb += a->members[i].applied_nb;
    return events_nb;
}

}  // namespace blobule
