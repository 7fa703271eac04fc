// The player's messages that speak of the operating system: its permission for
// the microphone and its audio system. Each system has its own words for the
// same states; the build picks the system's set.
#pragma once

namespace voice {

struct SystemWords {
  const char* opening;            // the microphone is being opened ("opening")
  const char* not_answering;      // an open has hung for more than 5 s ("waiting_permission")
  const char* slow_start;         // the start-up has lasted more than 8 s
  const char* checking_devices;   // the start-up turns to the audio devices
};

inline constexpr SystemWords MACOS_WORDS{
    "Открытие микрофона — при запросе macOS разрешите доступ",
    "Микрофон не отвечает — разблокируйте Mac и проверьте разрешение macOS",
    "Загрузка распознавания задерживается — проверяем аудиосистему macOS",
    "Проверка аудиоустройств macOS",
};

// Windows asks no question when a program opens the microphone: its privacy
// settings allow or refuse desktop programs the microphone as a whole.
inline constexpr SystemWords WINDOWS_WORDS{
    "Открытие микрофона — доступ к нему разрешается в параметрах конфиденциальности Windows",
    "Микрофон не отвечает — проверьте доступ к микрофону в параметрах конфиденциальности Windows",
    "Загрузка распознавания задерживается — проверяем аудиосистему Windows",
    "Проверка аудиоустройств Windows",
};

// The set of the system that the worker was built for (macOS's on the other POSIX systems).
const SystemWords& system_words();

}  // namespace voice
