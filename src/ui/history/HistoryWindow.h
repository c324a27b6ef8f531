#pragma once

#include "history/Forecast.h"
#include "history/HistoryStore.h"

#include <QWidget>
#include <memory>

class QChart;
class QChartView;
class QComboBox;
class QLabel;
class QTableView;
class THistoryTableModel;

// One account's readings: used and limit over the chosen range (7, 30, 90 or 365 days; 90 at first) as a
// chart, the forecast as a dashed line up to the limit, the figures as a table below, newest first.
class THistoryWindow : public QWidget {
    Q_OBJECT
public:
    explicit THistoryWindow(const TMailAccount& account, int rangeDays = 90, QWidget* parent = nullptr);
    ~THistoryWindow() override;

    static constexpr int kRanges[] = {7, 30, 90, 365};
    int RangeDays() const;
    void SetRangeDays(int days);
    // What the chart and the table show now.
    const QList<THistoryReading>& Readings() const { return FReadings; }
    const TForecast& Forecast() const { return FForecast; }

private:
    void Reload();

    THistoryIdentity FIdentity;
    THistoryStore FStore;
    QList<THistoryReading> FReadings;
    TForecast FForecast;
    QComboBox* cmbRange = nullptr;
    QChartView* chtHistory = nullptr;
    QLabel* lblForecast = nullptr;
    QTableView* grdReadings = nullptr;
    THistoryTableModel* FTableModel = nullptr;
};
