// SPDX-License-Identifier: MIT
#include "support/records.hpp"

#include <gtest/gtest.h>

namespace qktest {

// parse_records demands these exact counts: a "start" line has 4 fields, hence three tabs.
const std::map<std::string, size_t> record_fields = {
	{ "start", 4 },
	{ "progress", 7 },
	{ "damage", 11 },
	{ "range", 6 },
	{ "end", 7 },
	{ "totals", 6 },
};

unsigned long long robot_record::number(size_t i) const
{
	const std::string& f = fields.at(i);
	// These expectations do not stop the function, so an empty field still has to yield a value:
	// 0, as std::stoull would throw on it. A sign or a space fails the second one.
	EXPECT_FALSE(f.empty()) << "field " << i << " of " << type() << " is empty";
	EXPECT_EQ(f.find_first_not_of("0123456789"), std::string::npos)
			<< "field " << i << " of " << type() << ": " << f;
	return f.empty() ? 0 : std::stoull(f);
}

std::vector<robot_record> parsed_stderr::of(const std::string& type) const
{
	std::vector<robot_record> found;
	for (const robot_record& r : records)
		if (r.type() == type)
			found.push_back(r);
	return found;
}

bool unescape_name(const std::string& field, std::string* name)
{
	name->clear();
	for (size_t i = 0; i < field.size(); ++i) {
		if (field[i] != '\\') {
			name->push_back(field[i]);
			continue;
		}
		// Steps onto the escaped character, so an escaped backslash followed by "n" gives a
		// backslash and "n", not a newline. A backslash at the very end is refused.
		if (++i == field.size())
			return false;
		switch (field[i]) {
		case 't':
			name->push_back('\t');
			break;
		case 'n':
			name->push_back('\n');
			break;
		case '\\':
			name->push_back('\\');
			break;
		default:
			return false;
		}
	}
	return true;
}

parsed_stderr parse_records(const std::string& err, const std::string& diagnostic_prefix)
{
	parsed_stderr parsed;
	size_t pos = 0;
	while (pos < err.size()) {
		size_t eol = err.find('\n', pos);
		if (eol == std::string::npos) {
			ADD_FAILURE() << "standard error does not end with a newline: " << err.substr(pos);
			++parsed.malformed;
			break;
		}
		const std::string line = err.substr(pos, eol - pos);
		pos = eol + 1;
		// Tested before the split, so tabs in a diagnostic do no harm. An empty prefix would turn
		// every line into a diagnostic.
		if (line.compare(0, diagnostic_prefix.size(), diagnostic_prefix) == 0) {
			parsed.diagnostics.push_back(line);
			continue;
		}
		robot_record r;
		size_t start = 0;
		while (true) {
			const size_t tab = line.find('\t', start);
			// Runs at least once, so even an empty line has the fields[0] that type() reads.
			r.fields.push_back(line.substr(start, tab == std::string::npos ? tab : tab - start));
			if (tab == std::string::npos)
				break;
			start = tab + 1;
		}
		const auto known = record_fields.find(r.type());
		if (known == record_fields.end() || known->second != r.fields.size()) {
			ADD_FAILURE() << "not a robot_record: " << line;
			++parsed.malformed;
			continue;
		}
		// Every record but totals names its file in the second field.
		if (r.type() != "totals") {
			// Names are unescaped only after the split, so a tab inside one cannot separate
			// fields. A separate string is needed because unescape_name clears its output before
			// it reads the field.
			std::string name;
			if (!unescape_name(r.fields[1], &name)) {
				ADD_FAILURE() << "badly escaped name: " << line;
				++parsed.malformed;
				continue;
			}
			r.fields[1] = name;
		}
		parsed.records.push_back(r);
	}
	return parsed;
}

} // namespace qktest
