/*
 * Sorts job states into two sets: in_active_set is the states being worked on now, and in_progress
 * adds the queued, offline and disk_full states that wait to become active.
 */
#include "download/download_job.h"

namespace norl {

bool in_active_set(JobState state) {
    switch (state) {
        case JobState::connecting:
        case JobState::getting:
        case JobState::stalled:
        case JobState::interrupted:
        case JobState::checking:
            return true;
        default:
            return false;
    }
}

bool in_progress(JobState state) {
    return in_active_set(state) || state == JobState::queued || state == JobState::offline ||
           state == JobState::disk_full;
}

}  // namespace norl
