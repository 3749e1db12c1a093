// SPDX-License-Identifier: MIT
// A reader of the records that qk --robot writes to standard error in the
// coding modes, for the tests: each line is either a diagnostic ("qk: ...")
// or a record whose type and fields are separated by tabs, with names
// escaped.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qktest {

/// The fields each record type has, its type included.
extern const std::map<std::string, size_t> record_fields;

struct robot_record {
	/// fields[0] is the type; names are unescaped.
	std::vector<std::string> fields;
	const std::string& type() const
	{
		return fields[0];
	}
	const std::string& operator[](size_t i) const
	{
		return fields.at(i);
	}
	/// A number field; fails the test when it is not plain decimal.
	unsigned long long number(size_t i) const;
};

struct parsed_stderr {
	std::vector<robot_record> records;
	/// Lines that are no record, in order.
	std::vector<std::string> diagnostics;
	/// Lines of unknown type, with a wrong number of fields, or with a
	/// backslash that is no escape: each a test failure already.
	size_t malformed = 0;

	/// The records of one type, in order.
	std::vector<robot_record> of(const std::string& type) const;
};

/// Splits standard error into records and diagnostics. A diagnostic begins
/// with `diagnostic_prefix` (the program's name and ": ").
parsed_stderr parse_records(const std::string& err, const std::string& diagnostic_prefix);

/// "\t", "\n" and "\\" back to their bytes; false on any other backslash.
bool unescape_name(const std::string& field, std::string* name);

} // namespace qktest
