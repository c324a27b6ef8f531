/*
 * Shows one account's stored readings for a chosen number of days as a chart, a forecast line and
 * a table. The constructor builds the widgets and calls Reload, which runs again on every range
 * change. Reload fetches the readings since the start of the range from FStore, computes the
 * forecast, points the table model at FReadings, and builds a new chart that replaces the old one
 * and deletes it. The table model holds only a pointer to the window's FReadings, so every change
 * to that list goes through SetReadings and its model reset. Sizes arrive in KB and are scaled to
 * one unit chosen from the highest reading.
 */
#include "ui/history/HistoryWindow.h"

#include "model/FormatByteSize.h"

#include <QAbstractTableModel>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTime>
#include <QDateTimeAxis>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineSeries>
#include <QShortcut>
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>
#include <QValueAxis>
#include <cmath>

// The readings, newest first, as rows of time, used, limit, percent, state and alert.
class THistoryTableModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

    // The reset makes attached views query every row again. The list is not owned, and a null
    // pointer gives an empty table.
    void SetReadings(const QList<THistoryReading>* readings) {
        beginResetModel();
        FReadings = readings;
        endResetModel();
    }
    int rowCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() || !FReadings ? 0 : int(FReadings->size());
    }
    int columnCount(const QModelIndex& parent = QModelIndex()) const override {
        return parent.isValid() ? 0 : 6;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        static const char* const headers[] = {"Time", "Used", "Limit", "%", "State", "Server alert"};
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 && section < 6)
            return QString::fromLatin1(headers[section]);
        // For a screen reader, the percentage's header is more than a sign.
        if (orientation == Qt::Horizontal && role == Qt::AccessibleTextRole && section == 3)
            return QStringLiteral("Percent");
        return {};
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid() || !FReadings)
            return {};
        // Rows run in reverse list order. With three readings, row 0 maps to index 2 and row 2
        // maps to index 0.
        const THistoryReading& r = FReadings->at(FReadings->size() - 1 - index.row());
        switch (index.column()) {
        case 0:
            return QDateTime::fromMSecsSinceEpoch(r.TimeMs).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
        case 1:
            // KB are multiplied by 1024 to get bytes. A failed reading shows "-".
            return r.Ok ? FormatByteSize(r.UsedKB * 1024) : QStringLiteral("-");
        case 2:
            // A failed reading shows "-". A limit of 0 or less shows "N/A".
            return !r.Ok           ? QStringLiteral("-")
                   : r.LimitKB > 0 ? FormatByteSize(r.LimitKB * 1024)
                                   : QStringLiteral("N/A");
        case 3:
            // The percentage is truncated integer division: 999 of 1000 KB shows 99. The LimitKB >
            // 0 test rules out a division by zero.
            return r.Ok && r.LimitKB > 0 ? QString::number(r.UsedKB * 100 / r.LimitKB) : QStringLiteral("-");
        case 4:
            // For a failed reading, the state column carries its error text instead of OK.
            return r.Ok ? QStringLiteral("OK") : r.Error;
        default:
            // Column 5, the alert, is copied before the replace so the stored reading stays
            // unchanged. An alert "a\nb" shows as "a / b".
            return QString(r.Alert).replace(u'\n', QLatin1String(" / "));
        }
    }

private:
    const QList<THistoryReading>* FReadings = nullptr;
};

namespace {

// The grid's byte-size unit that fits a size in KB, as its factor in KB and its name.
struct TSizeUnit {
    double kb;
    QString name;
};
// Picks the largest unit in which the size is at least 1. For example, 2,097,152 KB is at least
// 1024*1024, so it gives GB with a factor of 1,048,576, which makes 2.0 GB. Anything under 1024, 0
// included, stays in KB.
TSizeUnit sizeUnitFor(double kb) {
    if (kb >= 1024.0 * 1024 * 1024)
        return {1024.0 * 1024 * 1024, QStringLiteral("TB")};
    if (kb >= 1024.0 * 1024)
        return {1024.0 * 1024, QStringLiteral("GB")};
    if (kb >= 1024.0)
        return {1024.0, QStringLiteral("MB")};
    return {1.0, QStringLiteral("KB")};
}

// A round step (1, 2, 2.5 or 5 times a power of ten) that divides 0 to top into about four to six parts.
double roundStep(double top) {
    const double rough = top / 5;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 2.5, 5.0}) {
        if (m * power >= rough)
            return m * power;
    }
    return 10 * power;
}

} // namespace

// Because of WA_DeleteOnClose, closing the window destroys it.
THistoryWindow::THistoryWindow(const TMailAccount& account, int rangeDays, QWidget* parent)
    : QWidget(parent, Qt::Window), FIdentity(THistoryIdentity::Of(account)) {
    setObjectName(QStringLiteral("frmHistory"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("History - " + account.User.trimmed() + " @ " + account.Host.trimmed());
    resize(760, 560);

    cmbRange = new QComboBox(this);
    cmbRange->setObjectName(QStringLiteral("cmbRange"));
    // Each item stores its number of days as item data, which RangeDays reads and SetRangeDays and
    // the constructor look up.
    for (int days : kRanges)
        cmbRange->addItem(QStringLiteral("Last %1 days").arg(days), days);
    lblForecast = new QLabel(this);
    lblForecast->setObjectName(QStringLiteral("lblForecast"));
    lblForecast->setTextFormat(Qt::PlainText);
    lblForecast->setWordWrap(true);

    chtHistory = new QChartView(this);
    chtHistory->setObjectName(QStringLiteral("chtHistory"));
    chtHistory->setRenderHint(QPainter::Antialiasing);
    chtHistory->setMinimumHeight(240);
    grdReadings = new QTableView(this);
    grdReadings->setObjectName(QStringLiteral("grdReadings"));
    // The model is parented to the grid, so it is deleted together with it.
    FTableModel = new THistoryTableModel(grdReadings);
    grdReadings->setModel(FTableModel);
    grdReadings->verticalHeader()->hide();
    // Every column as wide as its texts, the last one (server alerts) takes the rest; no text wraps.
    grdReadings->setWordWrap(false);
    grdReadings->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    grdReadings->horizontalHeader()->setStretchLastSection(true);
    // Tab moves the focus out of the grid instead of from cell to cell.
    grdReadings->setTabKeyNavigation(false);
    grdReadings->setAccessibleName(QStringLiteral("Readings"));
    cmbRange->setAccessibleName(QStringLiteral("Range"));
    grdReadings->setSelectionBehavior(QAbstractItemView::SelectRows);
    grdReadings->setEditTriggers(QAbstractItemView::NoEditTriggers);

    auto* top = new QHBoxLayout;
    top->addWidget(cmbRange);
    top->addWidget(lblForecast, 1);
    auto* splitter = new QSplitter(Qt::Vertical, this);
    splitter->addWidget(chtHistory);
    splitter->addWidget(grdReadings);
    splitter->setStretchFactor(0, 3);
    splitter->setStretchFactor(1, 2);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(splitter, 1);

    // Closed from the keyboard as well.
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* close = new QShortcut(keys, this);
        connect(close, &QShortcut::activated, this, &QWidget::close);
    }

    // A rangeDays value that is not listed makes findData return -1, which is clamped to the first
    // item, 7 days. The signal is connected only afterwards, so this first selection does not
    // reload, and Reload is then called once explicitly.
    cmbRange->setCurrentIndex(std::max(0, cmbRange->findData(rangeDays)));
    connect(cmbRange, &QComboBox::currentIndexChanged, this, &THistoryWindow::Reload);
    Reload();
}

THistoryWindow::~THistoryWindow() = default;

int THistoryWindow::RangeDays() const {
    return cmbRange->currentData().toInt();
}

void THistoryWindow::SetRangeDays(int days) {
    // A new index fires currentIndexChanged, which reloads. Choosing the index that is already
    // current reloads nothing.
    cmbRange->setCurrentIndex(cmbRange->findData(days));
}

void THistoryWindow::Reload() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 since = now - RangeDays() * kMsPerDay;
    // The forecast looks at 30 days whatever the range, as in the row's tooltip and qiv2-cli.
    FReadings = FStore.Readings(FIdentity, since);
    FForecast = ForecastFor(FIdentity, FStore, now);
    // The model gets the address of the member list, which stays valid for the window's lifetime.
    // The reset makes the grid show the new contents.
    FTableModel->SetReadings(&FReadings);
    // Readings dated after now (the clock was ahead) are in the table, but not the chart's latest points.
    const auto past = std::find_if(FReadings.cbegin(), FReadings.cend(),
                                   [now](const THistoryReading& r) { return r.TimeMs > now; });

    // top is the highest used or limit value, in KB, among the successful readings up to now. It
    // stays 0 when there are none.
    qint64 top = 0;
    for (auto it = FReadings.cbegin(); it != past; ++it) {
        if (it->Ok)
            top = std::max({top, it->UsedKB, it->LimitKB});
    }
    const TSizeUnit unit = sizeUnitFor(double(top));
    QList<QPointF> used, limit;
    used.reserve(FReadings.size());
    limit.reserve(FReadings.size());
    // Failed readings are left out. A limit point is added only where the limit is above 0, so the
    // limit series can have fewer points than the used series.
    for (auto it = FReadings.cbegin(); it != past; ++it) {
        const THistoryReading& r = *it;
        if (!r.Ok)
            continue;
        used << QPointF(r.TimeMs, r.UsedKB / unit.kb);
        if (r.LimitKB > 0)
            limit << QPointF(r.TimeMs, r.LimitKB / unit.kb);
    }
    auto* chart = new QChart;
    // The chart's own colours follow the window's palette: a dark one on a dark desktop.
    chart->setTheme(palette().color(QPalette::Window).lightnessF() < 0.5 ? QChart::ChartThemeDark
                                                                         : QChart::ChartThemeLight);
    chart->legend()->setAlignment(Qt::AlignBottom);
    auto* usedSeries = new QLineSeries(chart);
    usedSeries->setName("Used (" + unit.name + ")");
    usedSeries->replace(used);
    auto* limitSeries = new QLineSeries(chart);
    limitSeries->setName("Limit (" + unit.name + ")");
    limitSeries->replace(limit);
    chart->addSeries(usedSeries);
    chart->addSeries(limitSeries);

    // The time axis normally ends now. A forecast in days moves the end out to the forecast date,
    // for example 12 days after now.
    qint64 end = now;
    // The dashed line runs from the last used point to the forecast day, at the level of the last
    // limit. It is drawn only when both series have points.
    if (FForecast.kind == TForecast::InDays && !used.isEmpty() && !limit.isEmpty()) {
        auto* forecastSeries = new QLineSeries(chart);
        forecastSeries->setName(QStringLiteral("Forecast"));
        end = now + FForecast.Days * kMsPerDay;
        forecastSeries->append(used.last());
        forecastSeries->append(QPointF(end, limit.last().y()));
        chart->addSeries(forecastSeries);
        // Dashed, in the colour the chart's theme gave it once added.
        QPen pen = forecastSeries->pen();
        pen.setStyle(Qt::DashLine);
        pen.setWidthF(2);
        forecastSeries->setPen(pen);
    }
    auto* timeAxis = new QDateTimeAxis(chart);
    // Ranges of 7 days or fewer show the time of day; longer ranges show dates only.
    timeAxis->setFormat(RangeDays() <= 7 ? QStringLiteral("MM-dd hh:mm") : QStringLiteral("yyyy-MM-dd"));
    timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(since), QDateTime::fromMSecsSinceEpoch(end));
    auto* sizeAxis = new QValueAxis(chart);
    // Round ticks from 0, a little above the highest reading.
    const double span = std::max(1.0, top / unit.kb * 1.05);
    const double step = roundStep(span);
    const int steps = std::max(1, int(std::ceil(span / step - 1e-9)));
    sizeAxis->setRange(0, steps * step);
    sizeAxis->setTickCount(steps + 1);
    // Finds the fewest decimals, at most 4, that show the step exactly: 2 needs 0, while 2.5 and
    // 0.2 need 1.
    int decimals = 0;
    while (decimals < 4 &&
           std::abs(step * std::pow(10, decimals) - std::round(step * std::pow(10, decimals))) > 1e-6)
        ++decimals;
    sizeAxis->setLabelFormat(QStringLiteral("%.") + QString::number(decimals) + QStringLiteral("f"));
    sizeAxis->setTitleText(unit.name);
    chart->addAxis(timeAxis, Qt::AlignBottom);
    chart->addAxis(sizeAxis, Qt::AlignLeft);
    // Every series, the forecast included, is attached to both axes, and this happens only after
    // the axes have been added to the chart.
    for (QAbstractSeries* s : chart->series()) {
        s->attachAxis(timeAxis);
        s->attachAxis(sizeAxis);
    }
    // QChartView::setChart does not delete the chart it replaces, so each reload deletes the old
    // one here, after the swap.
    QChart* old = chtHistory->chart();
    chtHistory->setChart(chart);
    delete old;

    QString text =
        FForecast.Known() ? "Forecast: " + ForecastText(FForecast) : QStringLiteral("Forecast: none");
    // Searches backwards from the newest reading up to now, and adds only the first non-empty
    // alert it finds.
    for (auto it = std::make_reverse_iterator(past); it != FReadings.crend(); ++it) {
        if (!it->Alert.isEmpty()) {
            text += "\nServer alert: " + QString(it->Alert).replace(u'\n', QLatin1String(" / "));
            break;
        }
    }
    lblForecast->setText(text);

    // The chart in words, for those who cannot see it.
    QString summary = QStringLiteral("No successful reading in the last %1 days.").arg(RangeDays());
    // A non-empty used series means at least one successful reading lies before past, so newest
    // always finds one. The lowest and highest values are converted back to bytes through unit.kb,
    // and the qint64 cast drops any fraction of a KB.
    if (!used.isEmpty()) {
        const auto newest = std::find_if(std::make_reverse_iterator(past), FReadings.crend(),
                                         [](const THistoryReading& r) { return r.Ok; });
        const auto [lowest, highest] = std::minmax_element(
            used.cbegin(), used.cend(), [](const QPointF& a, const QPointF& b) { return a.y() < b.y(); });
        summary = QStringLiteral("%1 readings in the last %2 days; used from %3 to %4; last %5 of %6. %7")
                      .arg(used.size())
                      .arg(RangeDays())
                      .arg(FormatByteSize(qint64(lowest->y() * unit.kb) * 1024),
                           FormatByteSize(qint64(highest->y() * unit.kb) * 1024),
                           FormatByteSize(newest->UsedKB * 1024),
                           newest->LimitKB > 0 ? FormatByteSize(newest->LimitKB * 1024)
                                               : QStringLiteral("no limit"),
                           FForecast.Known() ? "Forecast: " + ForecastText(FForecast)
                                             : QStringLiteral("Forecast: none"));
    }
    // The name and description go on both the view and its viewport, so either widget gives
    // assistive tools the same text.
    for (QWidget* chart : {static_cast<QWidget*>(chtHistory), chtHistory->viewport()}) {
        chart->setAccessibleName(QStringLiteral("Chart of used and limit"));
        chart->setAccessibleDescription(summary);
    }
}
