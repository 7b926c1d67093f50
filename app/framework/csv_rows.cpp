/*
 * Makes each row's text only when its turn comes and sends it on in pieces, so that little text is
 * held at once.
 */
#include "framework/csv_rows.hpp"

namespace tamso {

void write_csv_rows(NewFile& file, const std::vector<std::string>& header, const CsvRows& rows) {
    std::string text = csv_record_text(header);
    for (std::size_t k = 0; k < rows.count; ++k) {
        text += csv_row_text(rows.row(k));
        if (text.size() >= 64 * 1024) {
            file.write(text);
            text.clear();
        }
    }
    if (!text.empty()) file.write(text);
    file.close();
}

}  // namespace tamso
