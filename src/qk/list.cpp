#include "qk/list.hpp"

#include "qk/i18n.hpp"
#include "qk/message.hpp"

// Listing is not available yet; every file is refused with an error so
// that no run claims success.
void list_file(const char* filename)
{
	message_filename(filename);
	message_error(_("%s: --list is not available in this build"), filename);
}

void list_totals()
{
}
