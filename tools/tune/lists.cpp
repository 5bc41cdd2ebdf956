// vantor-tune's lists and schedules, in the companions' one option
// convention (tools/common/options.h) and as OMP_SCHEDULE writes them
// (src/omp_env.h).
#include "tune.h"

#include "text.h"

namespace tune {

// "4,8,16-20,32:16:96": sorted, without duplicates.
std::vector<int> parse_list(const std::string& text, const std::string& option)
{
    return number_list(option, text);
}

Schedule parse_schedule(const std::string& text)
{
    Schedule s{0, 0};
    std::string why;
    if (!::parse_schedule(text, &s, &why)) reject("--schedule ", quoted(text), ": ", why);
    return s;
}

}  // namespace tune
