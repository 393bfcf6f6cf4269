// A memory database as a long-time user leaves it: 200 history rows, 45
// memories, a mood from the clock's day and a nickname.
#pragma once

#include <string>
#include <vector>

#include "chat/memory_db.h"

namespace vobbin::bench {

inline void fillMemory(const MemoryDatabase& memory) {
  for (int i = 0; i < 100; ++i) {
    memory.appendLocalChatTurn("第" + std::to_string(i) + "条：今天上班有点忙，中午吃了一碗牛肉面，下午还要开两个会。",
                               "听起来好充实呀！记得开会间隙喝点水，别太累着自己，晚上早点休息。我一直在桌面上陪着你。");
  }
  std::vector<Memory> memories;
  for (int i = 0; i < 45; ++i) {
    memories.push_back({i % 3 == 0 ? "habit" : i % 3 == 1 ? "like" : "dislike", "事物" + std::to_string(i)});
  }
  memory.saveLocalMemories(memories);
  memory.saveLocalTempMood("头疼");
  memory.saveUserNickname("小鱼");
}

}  // namespace vobbin::bench
