// The administration dialogs that follow the table: a SCSI reset, a reset
// of a device's node state and a clear of its persistent reservations,
// each for an instance the operator names; and the reading of answers.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "util/dalvorin.h"

namespace {

// One dialog as data, carried out by run. asked points at the option flag instead of holding its
// value, so the flag is read when dialogs runs, not when the table is built.
struct Dialog {
  int* asked;
  const char* warning;
  const char* instance_prompt;
  uint32_t code;
  bool with_level;  // the reset asks for its level too
  const char* succeeded;
  const char* failed;  // for perror
};

const Dialog kDialogs[] = {
    {&scsi_reset,
     "WARNING: Issuing a SCSI Reset will interupt all\n"
     "         processes currently using that device!\n\n",
     "\nEnter Instance Number (Inst #) of the device to reset: ", IOC_SCSI_RESET, true,
     "IOC_SCSI_RESET succeeded\n", "IOC_SCSI_RESET failed"},
    {&state_reset,
     "WARNING: Issuing this function will reset the device state to CLOSED.\n"
     "         This could possibly allow mutiple processes to access the device,\n"
     "         which could result in corrupted data.\n\n"
     "         Using this option is only required if you are experiencing a\n"
     "         perminent \"device busy\" (error code 16) error when trying to\n"
     "         access the device.\n\n",
     "\nEnter Instance Number (Inst #) of a device to be reset: ", IOC_STATE_RESET, false,
     "IOC_STATE_RESET succeeded\n", "IOC_STATE_RESET failed"},
    {&clear_reserve,
     "WARNING: Issuing a CLEAR RESERVATION will clear all\n"
     "         of the persistent reservations and keys of the device!\n"
     "         the current reservation will be lost!\n\n",
     "\nEnter Instance Number (Inst #) of the device to clear reservation: ", IOC_CLEAR_RESERVE,
     false, "IOC_CLEAR_RESERVE succeeded\n", "IOC_CLEAR_RESERVE failed"},
};

constexpr size_t kAnswerMax = 80;

// Looks only in new_inst_info, so read_instances must have filled it first; with no records every
// instance is refused.
bool known_instance(uint32_t instance) {
  for (const InstanceInfo& r : new_inst_info)
    if (r.instance == instance) return true;
  return false;
}

void run(const Dialog& d) {
  std::printf("\n");
  std::fputs(d.warning, stdout);
  std::printf("Do you wish to continue? [y/n]: ");
  std::string answer;
  // read_answer never returns true with an empty string, so answer[0] exists. Only the first
  // character counts: "yes" goes on, " y" does not.
  if (!read_answer(&answer) || (answer[0] != 'y' && answer[0] != 'Y')) return;
  std::fputs(d.instance_prompt, stdout);
  // Zeroed, so level is 0 for the dialogs that do not ask for one.
  scsi_reset_t request{};
  if (!read_number(&request.instance)) {
    std::printf("ERROR: Invalid instance number\n");
    return;
  }
  if (d.with_level) {
    std::printf("\nEnter Reset Level (0=all, 1=target, 2=bus, 3=lun): ");
    if (!read_number(&request.level)) {
      std::printf("ERROR: Invalid reset level\n");
      return;
    }
  }
  if (!known_instance(request.instance)) {
    std::printf("ERROR: Invalid instance number\n");
    return;
  }
  // The state reset and the reservation clear take the instance alone,
  // the first field of the reset's record.
  if (control_ioctl(d.code, &request) == 0) {
    std::fputs(d.succeeded, stdout);
    std::printf("\n");
  } else {
    std::perror(d.failed);
    std::printf("\n");
  }
}

}  // namespace

// Goes through the table in order; a dialog that is declined or fails does not stop the next one.
void dialogs() {
  for (const Dialog& d : kDialogs)
    if (*d.asked) run(d);
}

bool read_answer(std::string* line) {
  std::fflush(stdout);
  line->clear();
  int c;
  while ((c = std::getchar()) != EOF && c != '\n') {
    // Characters past kAnswerMax are read but dropped, so the tail of a long line is not taken for
    // the next answer.
    if (line->size() < kAnswerMax) line->push_back(char(c));
  }
  // Text cut off by the end of input still counts as an answer.
  if (c == EOF && line->empty()) return false;
  // A bare Enter becomes a single newline, which keeps the string non-empty and which read_number
  // treats as blank.
  if (line->empty()) line->push_back('\n');
  return true;
}

bool read_number(uint32_t* value) {
  std::string line;
  if (!read_answer(&line)) return false;
  const size_t first = line.find_first_not_of(" \t\n");
  if (first == std::string::npos) return false;
  const size_t end = line.find_first_of(" \t\n", first);
  // Anything but blanks after the first word is refused: " 12 " gives 12, "12 3" fails. When end
  // is npos the word runs to the end of the line and nothing is left to check.
  if (line.find_first_not_of(" \t\n", end == std::string::npos ? line.size() : end) != std::string::npos)
    return false;
  uint64_t v = 0;
  for (size_t i = first; i < std::min(end, line.size()); ++i) {
    if (line[i] < '0' || line[i] > '9') return false;
    v = v * 10 + uint64_t(line[i] - '0');
    // Checked at each digit, so v is at most 4294967295 before the next step and v * 10 + 9 cannot
    // overflow 64 bits; 4294967296 is refused.
    if (v > UINT32_MAX) return false;
  }
  *value = uint32_t(v);
  return true;
}
