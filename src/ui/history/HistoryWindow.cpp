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
#include <QSplitter>
#include <QTableView>
#include <QVBoxLayout>
#include <QValueAxis>

// The readings, newest first, as rows of time, used, limit, percent, state and alert.
class THistoryTableModel : public QAbstractTableModel {
public:
    using QAbstractTableModel::QAbstractTableModel;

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
        return {};
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (role != Qt::DisplayRole || !index.isValid() || !FReadings)
            return {};
        const THistoryReading& r = FReadings->at(FReadings->size() - 1 - index.row());
        switch (index.column()) {
        case 0:
            return QDateTime::fromMSecsSinceEpoch(r.TimeMs).toString(QStringLiteral("yyyy-MM-dd hh:mm"));
        case 1:
            return r.Ok ? FormatByteSize(r.UsedKB * 1024) : QStringLiteral("-");
        case 2:
            return !r.Ok           ? QStringLiteral("-")
                   : r.LimitKB > 0 ? FormatByteSize(r.LimitKB * 1024)
                                   : QStringLiteral("N/A");
        case 3:
            return r.Ok && r.LimitKB > 0 ? QString::number(r.UsedKB * 100 / r.LimitKB) : QStringLiteral("-");
        case 4:
            return r.Ok ? QStringLiteral("OK") : r.Error;
        default:
            return QString(r.Alert).replace(u'\n', QLatin1String(" / "));
        }
    }

private:
    const QList<THistoryReading>* FReadings = nullptr;
};

THistoryWindow::THistoryWindow(const TMailAccount& account, int rangeDays, QWidget* parent)
    : QWidget(parent, Qt::Window), FIdentity(THistoryIdentity::Of(account)) {
    setObjectName(QStringLiteral("frmHistory"));
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("History - " + account.User.trimmed() + " @ " + account.Host.trimmed());
    resize(760, 560);

    cmbRange = new QComboBox(this);
    cmbRange->setObjectName(QStringLiteral("cmbRange"));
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
    FTableModel = new THistoryTableModel(grdReadings);
    grdReadings->setModel(FTableModel);
    grdReadings->verticalHeader()->hide();
    grdReadings->horizontalHeader()->setStretchLastSection(true);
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

    cmbRange->setCurrentIndex(std::max(0, cmbRange->findData(rangeDays)));
    connect(cmbRange, &QComboBox::currentIndexChanged, this, &THistoryWindow::Reload);
    Reload();
}

THistoryWindow::~THistoryWindow() = default;

int THistoryWindow::RangeDays() const {
    return cmbRange->currentData().toInt();
}

void THistoryWindow::SetRangeDays(int days) {
    cmbRange->setCurrentIndex(cmbRange->findData(days));
}

void THistoryWindow::Reload() {
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const qint64 since = now - RangeDays() * kMsPerDay;
    // The forecast looks at 30 days whatever the range, as in the row's tooltip and qiv2-cli.
    FReadings = FStore.Readings(FIdentity, since);
    FForecast = ForecastFor(FIdentity, FStore, now);
    FTableModel->SetReadings(&FReadings);
    // Readings dated after now (the clock was ahead) are in the table, but not the chart's latest points.
    const auto past = std::find_if(FReadings.cbegin(), FReadings.cend(),
                                   [now](const THistoryReading& r) { return r.TimeMs > now; });

    QList<QPointF> used, limit;
    used.reserve(FReadings.size());
    limit.reserve(FReadings.size());
    qint64 top = 0;
    for (auto it = FReadings.cbegin(); it != past; ++it) {
        const THistoryReading& r = *it;
        if (!r.Ok)
            continue;
        used << QPointF(r.TimeMs, r.UsedKB / 1024.0);
        if (r.LimitKB > 0)
            limit << QPointF(r.TimeMs, r.LimitKB / 1024.0);
        top = std::max({top, r.UsedKB, r.LimitKB});
    }
    auto* chart = new QChart;
    chart->legend()->setAlignment(Qt::AlignBottom);
    auto* usedSeries = new QLineSeries(chart);
    usedSeries->setName(QStringLiteral("Used (MB)"));
    usedSeries->replace(used);
    auto* limitSeries = new QLineSeries(chart);
    limitSeries->setName(QStringLiteral("Limit (MB)"));
    limitSeries->replace(limit);
    chart->addSeries(usedSeries);
    chart->addSeries(limitSeries);

    qint64 end = now;
    if (FForecast.kind == TForecast::InDays && !used.isEmpty() && !limit.isEmpty()) {
        auto* forecastSeries = new QLineSeries(chart);
        forecastSeries->setName(QStringLiteral("Forecast"));
        QPen pen = forecastSeries->pen();
        pen.setStyle(Qt::DashLine);
        pen.setWidthF(2);
        forecastSeries->setPen(pen);
        end = now + FForecast.Days * kMsPerDay;
        forecastSeries->append(used.last());
        forecastSeries->append(QPointF(end, limit.last().y()));
        chart->addSeries(forecastSeries);
    }
    auto* timeAxis = new QDateTimeAxis(chart);
    timeAxis->setFormat(RangeDays() <= 7 ? QStringLiteral("MM-dd hh:mm") : QStringLiteral("yyyy-MM-dd"));
    timeAxis->setRange(QDateTime::fromMSecsSinceEpoch(since), QDateTime::fromMSecsSinceEpoch(end));
    auto* sizeAxis = new QValueAxis(chart);
    sizeAxis->setRange(0, std::max(1.0, top / 1024.0 * 1.1));
    sizeAxis->setLabelFormat(QStringLiteral("%.0f"));
    sizeAxis->setTitleText(QStringLiteral("MB"));
    chart->addAxis(timeAxis, Qt::AlignBottom);
    chart->addAxis(sizeAxis, Qt::AlignLeft);
    for (QAbstractSeries* s : chart->series()) {
        s->attachAxis(timeAxis);
        s->attachAxis(sizeAxis);
    }
    QChart* old = chtHistory->chart();
    chtHistory->setChart(chart);
    delete old;

    QString text =
        FForecast.Known() ? "Forecast: " + ForecastText(FForecast) : QStringLiteral("Forecast: none");
    for (auto it = std::make_reverse_iterator(past); it != FReadings.crend(); ++it) {
        if (!it->Alert.isEmpty()) {
            text += "\nServer alert: " + QString(it->Alert).replace(u'\n', QLatin1String(" / "));
            break;
        }
    }
    lblForecast->setText(text);
}
