/*
 * Edits to the world that must change two things together.
 */
#include "simhost/world/model.h"

#include <iterator>
#include <utility>

namespace sim {

void World::setNearby(std::int32_t character, std::vector<std::int32_t> handles) {
    NearbyAnswer& answer = nearby[character];
    // Counted before the move below empties handles.
    answer.count = static_cast<std::int32_t>(handles.size());
    answer.handles = std::move(handles);
}

void World::remove(std::int32_t handle) {
    entities.erase(handle);
    // The key starts with the native's hash, so a handle's lists lie scattered.
    for (auto it = answerLists.begin(); it != answerLists.end();)
        it = it->first.second == handle ? answerLists.erase(it) : std::next(it);
}

}  // namespace sim
