<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru" sourcelanguage="ru">
<context>
    <name>vex::gui::ActivityScreen</name>
    <message>
        <source>Обновить</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Операций пока нет</source>
        <translation>Операций пока нет</translation>
    </message>
    <message>
        <source>Журнал покажет подключения, загрузки, чтение и удаление. Содержимое файлов сюда не попадает.</source>
        <translation>Журнал покажет подключения, загрузки, чтение и удаление. Содержимое файлов сюда не попадает.</translation>
    </message>
    <message>
        <source>Вернуться на главную</source>
        <translation>Вернуться на главную</translation>
    </message>
    <message>
        <source>Объект сохранён</source>
        <translation>Объект сохранён</translation>
    </message>
    <message>
        <source>Объект прочитан</source>
        <translation>Объект прочитан</translation>
    </message>
    <message>
        <source>Объект удалён</source>
        <translation>Объект удалён</translation>
    </message>
    <message>
        <source>Устройство подключено</source>
        <translation>Устройство подключено</translation>
    </message>
    <message>
        <source>Запрошен доступ</source>
        <translation>Запрошен доступ</translation>
    </message>
    <message>
        <source>Доступ отозван</source>
        <translation>Доступ отозван</translation>
    </message>
    <message>
        <source>успешно</source>
        <translation>успешно</translation>
    </message>
    <message>
        <source>ожидает подтверждения</source>
        <translation>ожидает подтверждения</translation>
    </message>
    <message>
        <source>отклонено</source>
        <translation>отклонено</translation>
    </message>
    <message>
        <source>неверный код</source>
        <translation>неверный код</translation>
    </message>
    <message>
        <source>превышена квота</source>
        <translation>превышена квота</translation>
    </message>
    <message>
        <source>ошибка целостности</source>
        <translation>ошибка целостности</translation>
    </message>
    <message>
        <source>устройство: %1</source>
        <translation>устройство: %1</translation>
    </message>
</context>
<context>
    <name>vex::gui::ControlChannel</name>
    <message>
        <source>нет соединения с узлом</source>
        <translation>нет соединения с узлом</translation>
    </message>
    <message>
        <source>узел закрыл соединение, не ответив</source>
        <translation>узел закрыл соединение, не ответив</translation>
    </message>
    <message>
        <source>ответ узла оборвался: он молчит посреди строки уже %1 с</source>
        <translation>ответ узла оборвался: он молчит посреди строки уже %1 с</translation>
    </message>
    <message>
        <source>узел не ответил за %1 с</source>
        <translation>узел не ответил за %1 с</translation>
    </message>
    <message>
        <source>слишком длинный ответ узла</source>
        <translation>слишком длинный ответ узла</translation>
    </message>
    <message>
        <source>узел ответил непонятно</source>
        <translation>узел ответил непонятно</translation>
    </message>
    <message>
        <source>узел отказал в подключении</source>
        <translation>узел отказал в подключении</translation>
    </message>
    <message>
        <source>узел ответил на другой запрос</source>
        <translation>узел ответил на другой запрос</translation>
    </message>
    <message>
        <source>ошибка без описания</source>
        <translation>ошибка без описания</translation>
    </message>
</context>
<context>
    <name>vex::gui::DetachedView</name>
    <message>
        <source>Нет доступа к узлу</source>
        <translation>Нет доступа к узлу</translation>
    </message>
    <message>
        <source>Хранилище работает на этом компьютере как системная служба. Управлять им могут участники группы «%1». Добавьте себя в неё командой&lt;br&gt;&lt;br&gt;&lt;nobr&gt;sudo usermod -aG %2 $USER&lt;/nobr&gt;&lt;br&gt;&lt;br&gt;и войдите в систему заново.</source>
        <translation>Хранилище работает на этом компьютере как системная служба. Управлять им могут участники группы «%1». Добавьте себя в неё командой&lt;br&gt;&lt;br&gt;&lt;nobr&gt;sudo usermod -aG %2 $USER&lt;/nobr&gt;&lt;br&gt;&lt;br&gt;и войдите в систему заново.</translation>
    </message>
    <message>
        <source>Проверить снова</source>
        <translation>Проверить снова</translation>
    </message>
    <message>
        <source>Узел остановлен</source>
        <translation>Узел остановлен</translation>
    </message>
    <message>
        <source>Узел хранилища, который показывало это окно, больше не работает. Когда он запустится снова, окно подключится к нему само.</source>
        <translation>Узел хранилища, который показывало это окно, больше не работает. Когда он запустится снова, окно подключится к нему само.</translation>
    </message>
    <message>
        <source>Запустить узел здесь</source>
        <translation>Запустить узел здесь</translation>
    </message>
</context>
<context>
    <name>vex::gui::ErrorView</name>
    <message>
        <source>Неизвестная ошибка</source>
        <translation>Неизвестная ошибка</translation>
    </message>
    <message>
        <source>Закройте ту программу или выберите другой порт (1024–65535):</source>
        <translation>Закройте ту программу или выберите другой порт (1024–65535):</translation>
    </message>
    <message>
        <source>Порт HTTP</source>
        <translation>Порт HTTP</translation>
    </message>
    <message>
        <source>Сменить порт</source>
        <translation>Сменить порт</translation>
    </message>
    <message>
        <source>Импортировать ключи…</source>
        <translation>Импортировать ключи…</translation>
    </message>
    <message>
        <source>Восстановить без ключей…</source>
        <translation>Восстановить без ключей…</translation>
    </message>
    <message>
        <source>Повторить</source>
        <translation>Повторить</translation>
    </message>
    <message>
        <source>порт должен быть 1024–65535</source>
        <translation>порт должен быть 1024–65535</translation>
    </message>
    <message>
        <source>Восстановить без ключей?</source>
        <translation>Восстановить без ключей?</translation>
    </message>
    <message>
        <source>Объекты телефонов останутся и снова будут учтены за своими устройствами. Будут потеряны подключения телефонов и журнал действий: каждый телефон нужно будет подключить заново (QR-код или код). Прежняя база данных не удаляется: она будет отложена в папку set-aside внутри папки хранилища. Если резервная копия ключей есть, лучше импортируйте её.</source>
        <translation>Объекты телефонов останутся и снова будут учтены за своими устройствами. Будут потеряны подключения телефонов и журнал действий: каждый телефон нужно будет подключить заново (QR-код или код). Прежняя база данных не удаляется: она будет отложена в папку set-aside внутри папки хранилища. Если резервная копия ключей есть, лучше импортируйте её.</translation>
    </message>
    <message>
        <source>Восстановить</source>
        <translation>Восстановить</translation>
    </message>
    <message>
        <source>Ошибка: %1</source>
        <translation>Ошибка: %1</translation>
    </message>
</context>
<context>
    <name>vex::gui::HomeScreen</name>
    <message>
        <source>Закончим настройку</source>
        <translation>Закончим настройку</translation>
    </message>
    <message>
        <source>Папка выбрана и сервер работает. Осталось подключить телефон.</source>
        <translation>Папка выбрана и сервер работает. Осталось подключить телефон.</translation>
    </message>
    <message>
        <source>Запросы доступа</source>
        <translation>Запросы доступа</translation>
    </message>
    <message>
        <source>Шаг 3 из 3 · Подключите телефон</source>
        <translation>Шаг 3 из 3 · Подключите телефон</translation>
    </message>
    <message>
        <source>Откройте VEX Messenger → Настройки → Личное хранилище. Нажмите «Сканировать QR». Код одноразовый и живёт 5 минут.</source>
        <translation>Откройте VEX Messenger → Настройки → Личное хранилище. Нажмите «Сканировать QR». Код одноразовый и живёт 5 минут.</translation>
    </message>
    <message>
        <source>Подключить телефон</source>
        <translation>Подключить телефон</translation>
    </message>
    <message>
        <source>Личное хранилище</source>
        <translation>Личное хранилище</translation>
    </message>
    <message>
        <source>Содержимое хранилища</source>
        <translation>Содержимое хранилища</translation>
    </message>
    <message>
        <source>Журнал операций</source>
        <translation>Журнал операций</translation>
    </message>
    <message>
        <source>Настройки</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>Сопряжённые пиры</source>
        <translation>Сопряжённые пиры</translation>
    </message>
    <message>
        <source>Настройка</source>
        <translation>Настройка</translation>
    </message>
    <message>
        <source>Показать QR для телефона</source>
        <translation>Показать QR для телефона</translation>
    </message>
    <message>
        <source>Сервер остановлен</source>
        <translation>Сервер остановлен</translation>
    </message>
    <message>
        <source>Сервер</source>
        <translation>Сервер</translation>
    </message>
    <message>
        <source>Диагностика</source>
        <translation>Диагностика</translation>
    </message>
    <message>
        <source>Устройства</source>
        <translation>Устройства</translation>
    </message>
    <message>
        <source>Хранилище</source>
        <translation>Хранилище</translation>
    </message>
    <message>
        <source>События</source>
        <translation>События</translation>
    </message>
    <message>
        <source>Журнал</source>
        <translation>Журнал</translation>
    </message>
    <message>
        <source>Технические сведения</source>
        <translation>Технические сведения</translation>
    </message>
    <message>
        <source>Адреса, папка и ключи — обычно открывать не нужно</source>
        <translation>Адреса, папка и ключи — обычно открывать не нужно</translation>
    </message>
    <message>
        <source>Копировать</source>
        <translation>Копировать</translation>
    </message>
    <message>
        <source>Папка</source>
        <translation>Папка</translation>
    </message>
    <message>
        <source>Публичный ключ</source>
        <translation>Публичный ключ</translation>
    </message>
    <message>
        <source>Ключ</source>
        <translation>Ключ</translation>
    </message>
    <message>
        <source>Код подключения</source>
        <translation>Код подключения</translation>
    </message>
    <message>
        <source>Хранилище готово</source>
        <translation>Хранилище готово</translation>
    </message>
    <message>
        <source>Ваши устройства могут хранить здесь E2EE-файлы. Этот ПК не знает их содержимое.</source>
        <translation>Ваши устройства могут хранить здесь E2EE-файлы. Этот ПК не знает их содержимое.</translation>
    </message>
    <message>
        <source>Папка для шифротекста выбрана</source>
        <translation>Папка для шифротекста выбрана</translation>
    </message>
    <message>
        <source>Хранилище запущено</source>
        <translation>Хранилище запущено</translation>
    </message>
    <message>
        <source>Телефон подключён</source>
        <translation>Телефон подключён</translation>
    </message>
    <message>
        <source>Подключите телефон</source>
        <translation>Подключите телефон</translation>
    </message>
    <message>
        <source>Сервер запущен</source>
        <translation>Сервер запущен</translation>
    </message>
    <message>
        <source>Телефон сможет найти хранилище в вашей домашней сети.</source>
        <translation>Телефон сможет найти хранилище в вашей домашней сети.</translation>
    </message>
    <message>
        <source>Сервер работает, но автопоиск в домашней сети недоступен.</source>
        <translation>Сервер работает, но автопоиск в домашней сети недоступен.</translation>
    </message>
    <message>
        <source>Удалённый доступ тоже готов.</source>
        <translation>Удалённый доступ тоже готов.</translation>
    </message>
    <message>
        <source>Сейчас доступно в локальной сети.</source>
        <translation>Сейчас доступно в локальной сети.</translation>
    </message>
    <message>
        <source>Добавить ещё одно устройство</source>
        <translation>Добавить ещё одно устройство</translation>
    </message>
    <message>
        <source>Новый код</source>
        <translation>Новый код</translation>
    </message>
    <message>
        <source>Отклонить</source>
        <translation>Отклонить</translation>
    </message>
    <message>
        <source>Разрешить</source>
        <translation>Разрешить</translation>
    </message>
    <message>
        <source>Порт: %1</source>
        <translation>Порт: %1</translation>
    </message>
    <message>
        <source>активен</source>
        <translation>активен</translation>
    </message>
    <message>
        <source>недоступен</source>
        <translation>недоступен</translation>
    </message>
    <message>
        <source>подключён</source>
        <translation>подключён</translation>
    </message>
    <message>
        <source>не настроен</source>
        <translation>не настроен</translation>
    </message>
    <message>
        <source>нет связи — %1</source>
        <translation>нет связи — %1</translation>
    </message>
    <message>
        <source>нет связи с реле</source>
        <translation>нет связи с реле</translation>
    </message>
    <message>
        <source>последний ответ %1</source>
        <translation>последний ответ %1</translation>
    </message>
    <message>
        <source>Удалённый доступ сейчас недоступен: %1</source>
        <translation>Удалённый доступ сейчас недоступен: %1</translation>
    </message>
    <message>
        <source>зарегистрирован</source>
        <translation>зарегистрирован</translation>
    </message>
    <message numerus="yes">
        <source>%n устройств</source>
        <translation>
            <numerusform>%n устройство</numerusform>
            <numerusform>%n устройства</numerusform>
            <numerusform>%n устройств</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 скопировано</source>
        <translation>%1 скопировано</translation>
    </message>
    <message>
        <source>Телефон просит доступ к хранилищу. Разрешайте только если запрос сейчас инициировали вы.
ID: %1</source>
        <translation>Телефон просит доступ к хранилищу. Разрешайте только если запрос сейчас инициировали вы.
ID: %1</translation>
    </message>
</context>
<context>
    <name>vex::gui::LoadingView</name>
    <message>
        <source>Загрузка</source>
        <translation>Загрузка</translation>
    </message>
</context>
<context>
    <name>vex::gui::PairingDialog</name>
    <message>
        <source>Подключить телефон</source>
        <translation>Подключить телефон</translation>
    </message>
    <message>
        <source>Закрыть</source>
        <translation>Закрыть</translation>
    </message>
    <message>
        <source>В VEX Messenger откройте «Настройки → Личное хранилище» и отсканируйте код.</source>
        <translation>В VEX Messenger откройте «Настройки → Личное хранилище» и отсканируйте код.</translation>
    </message>
    <message>
        <source>Код одноразовый и действует 5 минут.</source>
        <translation>Код одноразовый и действует 5 минут.</translation>
    </message>
    <message>
        <source>Скопировать ручной код</source>
        <translation>Скопировать ручной код</translation>
    </message>
    <message>
        <source>Подтвердите подключение</source>
        <translation>Подтвердите подключение</translation>
    </message>
    <message>
        <source>Отклонить</source>
        <translation>Отклонить</translation>
    </message>
    <message>
        <source>Разрешить</source>
        <translation>Разрешить</translation>
    </message>
    <message>
        <source>Новое устройство</source>
        <translation>Новое устройство</translation>
    </message>
    <message>
        <source>%1 просит доступ к этому хранилищу. Разрешайте только запрос, который вы только что начали в VEX Messenger.</source>
        <translation>%1 просит доступ к этому хранилищу. Разрешайте только запрос, который вы только что начали в VEX Messenger.</translation>
    </message>
</context>
<context>
    <name>vex::gui::PairingNotifier</name>
    <message>
        <source>%1 просит доступ к хранилищу</source>
        <translation>%1 просит доступ к хранилищу</translation>
    </message>
    <message>
        <source>Открыть</source>
        <translation>Открыть</translation>
    </message>
    <message>
        <source>Запрос доступа</source>
        <translation>Запрос доступа</translation>
    </message>
</context>
<context>
    <name>vex::gui::PairingQrCard</name>
    <message>
        <source>Отсканируйте QR в VEX на телефоне. Не отправляйте этот QR другим людям.</source>
        <translation>Отсканируйте QR в VEX на телефоне. Не отправляйте этот QR другим людям.</translation>
    </message>
</context>
<context>
    <name>vex::gui::PeersScreen</name>
    <message>
        <source>Обновить</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Нет подключённых устройств</source>
        <translation>Нет подключённых устройств</translation>
    </message>
    <message>
        <source>Вернитесь на главный экран, нажмите «Подключить телефон» и отсканируйте QR в VEX Messenger.</source>
        <translation>Вернитесь на главный экран, нажмите «Подключить телефон» и отсканируйте QR в VEX Messenger.</translation>
    </message>
    <message>
        <source>Подключить телефон</source>
        <translation>Подключить телефон</translation>
    </message>
    <message>
        <source>Отключить устройство</source>
        <translation>Отключить устройство</translation>
    </message>
    <message>
        <source>Отключить устройство?</source>
        <translation>Отключить устройство?</translation>
    </message>
    <message>
        <source>Отозвать</source>
        <translation>Отозвать</translation>
    </message>
    <message>
        <source>Удалить зашифрованные объекты устройства</source>
        <translation>Удалить зашифрованные объекты устройства</translation>
    </message>
    <message>
        <source>Действие необратимо. Данные других устройств останутся без изменений.</source>
        <translation>Действие необратимо. Данные других устройств останутся без изменений.</translation>
    </message>
    <message>
        <source>Ключ: %1</source>
        <translation>Ключ: %1</translation>
    </message>
    <message>
        <source>Добавлен: %1</source>
        <translation>Добавлен: %1</translation>
    </message>
    <message>
        <source>Активность: %1</source>
        <translation>Активность: %1</translation>
    </message>
    <message numerus="yes">
        <source>%n файлов</source>
        <translation>
            <numerusform>%n файлов</numerusform>
            <numerusform>%n файлов</numerusform>
            <numerusform>%n файлов</numerusform>
        </translation>
    </message>
    <message>
        <source>Устройство «%1» потеряет доступ.</source>
        <translation>Устройство «%1» потеряет доступ.</translation>
    </message>
</context>
<context>
    <name>vex::gui::SettingsScreen</name>
    <message>
        <source>Настройки хранилища</source>
        <translation>Настройки хранилища</translation>
    </message>
    <message>
        <source>Здесь можно сменить папку и способ доступа. Для обычной работы менять сетевые параметры не нужно.</source>
        <translation>Здесь можно сменить папку и способ доступа. Для обычной работы менять сетевые параметры не нужно.</translation>
    </message>
    <message>
        <source>Где хранить</source>
        <translation>Где хранить</translation>
    </message>
    <message>
        <source>Папка</source>
        <translation>Папка</translation>
    </message>
    <message>
        <source>Сменить</source>
        <translation>Сменить</translation>
    </message>
    <message>
        <source>Папка на этом компьютере</source>
        <translation>Папка на этом компьютере</translation>
    </message>
    <message>
        <source>Зашифрованные данные телефонов лежат в папке выше.</source>
        <translation>Зашифрованные данные телефонов лежат в папке выше.</translation>
    </message>
    <message>
        <source>Объектное хранилище S3</source>
        <translation>Объектное хранилище S3</translation>
    </message>
    <message>
        <source>Ceph, MinIO или облачная корзина. Данные зашифрованы на телефонах, список файлов остаётся на этом ПК.</source>
        <translation>Ceph, MinIO или облачная корзина. Данные зашифрованы на телефонах, список файлов остаётся на этом ПК.</translation>
    </message>
    <message>
        <source>Адрес хранилища</source>
        <translation>Адрес хранилища</translation>
    </message>
    <message>
        <source>Регион</source>
        <translation>Регион</translation>
    </message>
    <message>
        <source>Корзина</source>
        <translation>Корзина</translation>
    </message>
    <message>
        <source>Имя корзины в пути запроса</source>
        <translation>Имя корзины в пути запроса</translation>
    </message>
    <message>
        <source>Для адреса по IP или localhost; иначе корзина — часть имени хоста.</source>
        <translation>Для адреса по IP или localhost; иначе корзина — часть имени хоста.</translation>
    </message>
    <message>
        <source>Идентификатор ключа доступа</source>
        <translation>Идентификатор ключа доступа</translation>
    </message>
    <message>
        <source>Секретный ключ</source>
        <translation>Секретный ключ</translation>
    </message>
    <message>
        <source>Проверить подключение</source>
        <translation>Проверить подключение</translation>
    </message>
    <message>
        <source>Сохранить место хранения</source>
        <translation>Сохранить место хранения</translation>
    </message>
    <message>
        <source>Где доступно хранилище</source>
        <translation>Где доступно хранилище</translation>
    </message>
    <message>
        <source>Только локальная сеть</source>
        <translation>Только локальная сеть</translation>
    </message>
    <message>
        <source>Телефон находит ПК через mDNS и передаёт данные напрямую — быстро, как AirDrop.</source>
        <translation>Телефон находит ПК через mDNS и передаёт данные напрямую — быстро, как AirDrop.</translation>
    </message>
    <message>
        <source>Локальная сеть + Relay</source>
        <translation>Локальная сеть + Relay</translation>
    </message>
    <message>
        <source>Дома используется прямое соединение, вне дома — настроенный защищённый Relay.</source>
        <translation>Дома используется прямое соединение, вне дома — настроенный защищённый Relay.</translation>
    </message>
    <message>
        <source>Как подключать устройства</source>
        <translation>Как подключать устройства</translation>
    </message>
    <message>
        <source>QR — основной способ</source>
        <translation>QR — основной способ</translation>
    </message>
    <message>
        <source>Одноразовый секрет высокой энтропии. Ручное подключение без PIN требует подтверждения на этом ПК.</source>
        <translation>Одноразовый секрет высокой энтропии. Ручное подключение без PIN требует подтверждения на этом ПК.</translation>
    </message>
    <message>
        <source>PIN выключен</source>
        <translation>PIN выключен</translation>
    </message>
    <message>
        <source>Менее безопасный запасной способ. Ограничение: 5 попыток.</source>
        <translation>Менее безопасный запасной способ. Ограничение: 5 попыток.</translation>
    </message>
    <message>
        <source>Выключить</source>
        <translation>Выключить</translation>
    </message>
    <message>
        <source>Задать</source>
        <translation>Задать</translation>
    </message>
    <message>
        <source>Разрешить вход без PIN и подтверждения</source>
        <translation>Разрешить вход без PIN и подтверждения</translation>
    </message>
    <message>
        <source>Небезопасно. Только для тестового стенда.</source>
        <translation>Небезопасно. Только для тестового стенда.</translation>
    </message>
    <message>
        <source>Поведение приложения</source>
        <translation>Поведение приложения</translation>
    </message>
    <message>
        <source>Сворачивать в tray при закрытии</source>
        <translation>Сворачивать в tray при закрытии</translation>
    </message>
    <message>
        <source>Сервер продолжит работу в фоне</source>
        <translation>Сервер продолжит работу в фоне</translation>
    </message>
    <message>
        <source>Запускать при входе в систему</source>
        <translation>Запускать при входе в систему</translation>
    </message>
    <message>
        <source>Окно откроется свёрнутым в tray</source>
        <translation>Окно откроется свёрнутым в tray</translation>
    </message>
    <message>
        <source>Расширенные настройки</source>
        <translation>Расширенные настройки</translation>
    </message>
    <message>
        <source>Порт и сброс мастера</source>
        <translation>Порт и сброс мастера</translation>
    </message>
    <message>
        <source>Порт HTTP</source>
        <translation>Порт HTTP</translation>
    </message>
    <message>
        <source>Применить</source>
        <translation>Применить</translation>
    </message>
    <message>
        <source>Веб-страница</source>
        <translation>Веб-страница</translation>
    </message>
    <message>
        <source>Резервная копия ключей</source>
        <translation>Резервная копия ключей</translation>
    </message>
    <message>
        <source>Файл с ключами хранилища, защищённый парольной фразой: с ним папка откроется на другом компьютере</source>
        <translation>Файл с ключами хранилища, защищённый парольной фразой: с ним папка откроется на другом компьютере</translation>
    </message>
    <message>
        <source>Пройти первичную настройку заново</source>
        <translation>Пройти первичную настройку заново</translation>
    </message>
    <message>
        <source>Выполняется</source>
        <translation>Выполняется</translation>
    </message>
    <message>
        <source>выключена</source>
        <translation>выключена</translation>
    </message>
    <message>
        <source>не запущена</source>
        <translation>не запущена</translation>
    </message>
    <message>
        <source>Адрес веб-страницы</source>
        <translation>Адрес веб-страницы</translation>
    </message>
    <message>
        <source>Проверяем подключение…</source>
        <translation>Проверяем подключение…</translation>
    </message>
    <message>
        <source>Подключение работает</source>
        <translation>Подключение работает</translation>
    </message>
    <message>
        <source>Место хранения сохранено</source>
        <translation>Место хранения сохранено</translation>
    </message>
    <message>
        <source>сохранён; оставьте пустым, чтобы не менять</source>
        <translation>сохранён; оставьте пустым, чтобы не менять</translation>
    </message>
    <message>
        <source>PIN включён</source>
        <translation>PIN включён</translation>
    </message>
    <message>
        <source>Сменить папку?</source>
        <translation>Сменить папку?</translation>
    </message>
    <message>
        <source>Сервер перезапустится с новой папкой.
Данные в старой папке останутся на диске.</source>
        <translation>Сервер перезапустится с новой папкой.
Данные в старой папке останутся на диске.</translation>
    </message>
    <message>
        <source>Разрешить вход без подтверждения?</source>
        <translation>Разрешить вход без подтверждения?</translation>
    </message>
    <message>
        <source>Любой, кто получил ручные данные подключения, сможет привязать устройство. Этот режим предназначен только для изолированной тестовой сети.</source>
        <translation>Любой, кто получил ручные данные подключения, сможет привязать устройство. Этот режим предназначен только для изолированной тестовой сети.</translation>
    </message>
    <message>
        <source>PIN для ручного подключения</source>
        <translation>PIN для ручного подключения</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Сохранить</translation>
    </message>
    <message>
        <source>8–12 цифр</source>
        <translation>8–12 цифр</translation>
    </message>
    <message>
        <source>После 5 ошибок вход блокируется на минуту.</source>
        <translation>После 5 ошибок вход блокируется на минуту.</translation>
    </message>
    <message>
        <source>Порт должен быть 1024–65535</source>
        <translation>Порт должен быть 1024–65535</translation>
    </message>
    <message>
        <source>Сбросить настройки?</source>
        <translation>Сбросить настройки?</translation>
    </message>
    <message>
        <source>Вернётся экран онбординга. Файлы на диске не удаляются.</source>
        <translation>Вернётся экран онбординга. Файлы на диске не удаляются.</translation>
    </message>
    <message>
        <source>не удалось сохранить настройки окна</source>
        <translation>не удалось сохранить настройки окна</translation>
    </message>
    <message>
        <source>Ошибка: %1</source>
        <translation>Ошибка: %1</translation>
    </message>
    <message>
        <source>Язык</source>
        <translation>Язык</translation>
    </message>
    <message>
        <source>Как в системе</source>
        <translation>Как в системе</translation>
    </message>
    <message>
        <source>English, если язык системы английский, иначе русский</source>
        <translation>English, если язык системы английский, иначе русский</translation>
    </message>
    <message>
        <source>Русский</source>
        <translation>Русский</translation>
    </message>
    <message>
        <source>Нет подключения: %1</source>
        <translation>Нет подключения: %1</translation>
    </message>
    <message>
        <source>Не сохранено: %1</source>
        <translation>Не сохранено: %1</translation>
    </message>
    <message>
        <source>Язык сменится после перезапуска программы</source>
        <translation>Язык сменится после перезапуска программы</translation>
    </message>
    <message>
        <source>Порт обновлён: %1</source>
        <translation>Порт обновлён: %1</translation>
    </message>
    <message>
        <source>Ключи сохранены: %1</source>
        <translation>Ключи сохранены: %1</translation>
    </message>
    <message>
        <source>Отпечаток сертификата (SHA-256): %1</source>
        <translation>Отпечаток сертификата (SHA-256): %1</translation>
    </message>
</context>
<context>
    <name>vex::gui::SetupWizardScreen</name>
    <message>
        <source>Прогресс настройки</source>
        <translation>Прогресс настройки</translation>
    </message>
    <message>
        <source>Ваше личное хранилище</source>
        <translation>Ваше личное хранилище</translation>
    </message>
    <message>
        <source>Компьютер будет хранить только шифротекст. Открыть фото, видео или сообщение в Finder нельзя: ключ расшифровки остаётся на телефоне.</source>
        <translation>Компьютер будет хранить только шифротекст. Открыть фото, видео или сообщение в Finder нельзя: ключ расшифровки остаётся на телефоне.</translation>
    </message>
    <message>
        <source>Файлы не читает сервер</source>
        <translation>Файлы не читает сервер</translation>
    </message>
    <message>
        <source>Каждое устройство имеет свою область</source>
        <translation>Каждое устройство имеет свою область</translation>
    </message>
    <message>
        <source>Где хранить данные?</source>
        <translation>Где хранить данные?</translation>
    </message>
    <message>
        <source>Выберите локальный SSD. iCloud, Dropbox и OneDrive лучше не использовать: они могут мешать атомарной записи.</source>
        <translation>Выберите локальный SSD. iCloud, Dropbox и OneDrive лучше не использовать: они могут мешать атомарной записи.</translation>
    </message>
    <message>
        <source>Как подключаться?</source>
        <translation>Как подключаться?</translation>
    </message>
    <message>
        <source>В одной Wi‑Fi/LAN сети телефон находит ПК как AirDrop и передаёт данные напрямую. Relay нужен для доступа вне дома.</source>
        <translation>В одной Wi‑Fi/LAN сети телефон находит ПК как AirDrop и передаёт данные напрямую. Relay нужен для доступа вне дома.</translation>
    </message>
    <message>
        <source>Добавим первый телефон</source>
        <translation>Добавим первый телефон</translation>
    </message>
    <message>
        <source>После запуска QR появится по центру. В VEX Messenger откройте: Настройки → Личное хранилище → Сканировать QR. PIN можно добавить позже как резервный менее безопасный вариант.</source>
        <translation>После запуска QR появится по центру. В VEX Messenger откройте: Настройки → Личное хранилище → Сканировать QR. PIN можно добавить позже как резервный менее безопасный вариант.</translation>
    </message>
    <message>
        <source>QR — одноразовый секрет на 5 минут</source>
        <translation>QR — одноразовый секрет на 5 минут</translation>
    </message>
    <message>
        <source>Новое ручное подключение просит разрешение на ПК</source>
        <translation>Новое ручное подключение просит разрешение на ПК</translation>
    </message>
    <message>
        <source>Назад</source>
        <translation>Назад</translation>
    </message>
    <message>
        <source>Папка хранилища</source>
        <translation>Папка хранилища</translation>
    </message>
    <message>
        <source>Определяем…</source>
        <translation>Определяем…</translation>
    </message>
    <message>
        <source>Изменить</source>
        <translation>Изменить</translation>
    </message>
    <message>
        <source>Только локальная сеть</source>
        <translation>Только локальная сеть</translation>
    </message>
    <message>
        <source>Быстро и без внешнего адреса. Рекомендуется.</source>
        <translation>Быстро и без внешнего адреса. Рекомендуется.</translation>
    </message>
    <message>
        <source>Вне дома — Relay; дома — быстрое прямое соединение.</source>
        <translation>Вне дома — Relay; дома — быстрое прямое соединение.</translation>
    </message>
    <message>
        <source>Шаг %1 из 4</source>
        <translation>Шаг %1 из 4</translation>
    </message>
    <message>
        <source>Начать</source>
        <translation>Начать</translation>
    </message>
    <message>
        <source>Продолжить</source>
        <translation>Продолжить</translation>
    </message>
    <message>
        <source>Запустить и показать QR</source>
        <translation>Запустить и показать QR</translation>
    </message>
</context>
<context>
    <name>vex::gui::SocketLink</name>
    <message>
        <source>узел остановлен</source>
        <translation>узел остановлен</translation>
    </message>
    <message>
        <source>нет доступа к узлу</source>
        <translation>нет доступа к узлу</translation>
    </message>
    <message>
        <source>: его настраивают при запуске</source>
        <translation>: его настраивают при запуске</translation>
    </message>
    <message>
        <source>: настройку начинают заново, когда он остановлен</source>
        <translation>: настройку начинают заново, когда он остановлен</translation>
    </message>
    <message>
        <source>: папку меняют при его запуске (vex-storage-node --root ПАПКА)</source>
        <translation>: папку меняют при его запуске (vex-storage-node --root ПАПКА)</translation>
    </message>
    <message>
        <source>окно закрыто</source>
        <translation>окно закрыто</translation>
    </message>
    <message>
        <source>введите секретный ключ: ключ узла этому окну недоступен</source>
        <translation>введите секретный ключ: ключ узла этому окну недоступен</translation>
    </message>
    <message>
        <source>: место хранения блобов выбирают при его запуске (vex-storage-node --blob-store local или s3://КОРЗИНА)</source>
        <translation>: место хранения блобов выбирают при его запуске (vex-storage-node --blob-store local или s3://КОРЗИНА)</translation>
    </message>
    <message>
        <source>: ключи сохраняют на его компьютере (vex-storage-node export-keys ФАЙЛ)</source>
        <translation>: ключи сохраняют на его компьютере (vex-storage-node export-keys ФАЙЛ)</translation>
    </message>
    <message>
        <source>: ключи возвращают на его компьютере (vex-storage-node import-keys ФАЙЛ)</source>
        <translation>: ключи возвращают на его компьютере (vex-storage-node import-keys ФАЙЛ)</translation>
    </message>
    <message>
        <source>: папку восстанавливают на его компьютере (vex-storage-node recover)</source>
        <translation>: папку восстанавливают на его компьютере (vex-storage-node recover)</translation>
    </message>
    <message>
        <source>не удалось сохранить настройки окна</source>
        <translation>не удалось сохранить настройки окна</translation>
    </message>
    <message>
        <source>узел работает отдельно от этого окна</source>
        <translation>узел работает отдельно от этого окна</translation>
    </message>
</context>
<context>
    <name>vex::gui::StorageAppEntry</name>
    <message>
        <source>Назад</source>
        <translation>Назад</translation>
    </message>
    <message>
        <source>Хранилище восстановлено</source>
        <translation>Хранилище восстановлено</translation>
    </message>
    <message>
        <source>Подключённые устройства</source>
        <translation>Подключённые устройства</translation>
    </message>
    <message>
        <source>Журнал операций</source>
        <translation>Журнал операций</translation>
    </message>
    <message>
        <source>Содержимое хранилища</source>
        <translation>Содержимое хранилища</translation>
    </message>
    <message>
        <source>Настройки</source>
        <translation>Настройки</translation>
    </message>
    <message>
        <source>Ошибка: %1</source>
        <translation>Ошибка: %1</translation>
    </message>
</context>
<context>
    <name>vex::gui::StorageBrowserScreen</name>
    <message>
        <source>Сегодня</source>
        <translation>Сегодня</translation>
    </message>
    <message>
        <source>Вчера</source>
        <translation>Вчера</translation>
    </message>
    <message>
        <source>января</source>
        <translation>января</translation>
    </message>
    <message>
        <source>февраля</source>
        <translation>февраля</translation>
    </message>
    <message>
        <source>марта</source>
        <translation>марта</translation>
    </message>
    <message>
        <source>апреля</source>
        <translation>апреля</translation>
    </message>
    <message>
        <source>мая</source>
        <translation>мая</translation>
    </message>
    <message>
        <source>июня</source>
        <translation>июня</translation>
    </message>
    <message>
        <source>июля</source>
        <translation>июля</translation>
    </message>
    <message>
        <source>августа</source>
        <translation>августа</translation>
    </message>
    <message>
        <source>сентября</source>
        <translation>сентября</translation>
    </message>
    <message>
        <source>октября</source>
        <translation>октября</translation>
    </message>
    <message>
        <source>ноября</source>
        <translation>ноября</translation>
    </message>
    <message>
        <source>декабря</source>
        <translation>декабря</translation>
    </message>
    <message>
        <source>%1 %2 %3</source>
        <comment>day, month, year</comment>
        <translation>%1 %2 %3</translation>
    </message>
    <message>
        <source>Обновить</source>
        <translation>Обновить</translation>
    </message>
    <message>
        <source>Здесь пока пусто</source>
        <translation>Здесь пока пусто</translation>
    </message>
    <message>
        <source>Подключите телефон и выберите этот ПК как личное хранилище. Здесь будут видны только размер, дата и технический ID. Фото и сообщения остаются зашифрованными.</source>
        <translation>Подключите телефон и выберите этот ПК как личное хранилище. Здесь будут видны только размер, дата и технический ID. Фото и сообщения остаются зашифрованными.</translation>
    </message>
    <message>
        <source>Вернуться и подключить телефон</source>
        <translation>Вернуться и подключить телефон</translation>
    </message>
    <message>
        <source>Содержимое хранилища</source>
        <translation>Содержимое хранилища</translation>
    </message>
</context>
<context>
    <name>vex::gui::StoredBlobModel</name>
    <message>
        <source>Зашифрованный объект · устройство %1
Последний доступ: %2</source>
        <translation>Зашифрованный объект · устройство %1
Последний доступ: %2</translation>
    </message>
</context>
<context>
    <name>vex::gui::TrayController</name>
    <message numerus="yes">
        <source> · запросов: %n</source>
        <translation>
            <numerusform> · запросов: %n</numerusform>
            <numerusform> · запросов: %n</numerusform>
            <numerusform> · запросов: %n</numerusform>
        </translation>
    </message>
    <message>
        <source>Закрыть окно (узел продолжит работу)</source>
        <translation>Закрыть окно (узел продолжит работу)</translation>
    </message>
    <message>
        <source>Выход</source>
        <translation>Выход</translation>
    </message>
    <message>
        <source>Показать окно</source>
        <translation>Показать окно</translation>
    </message>
    <message>
        <source>Остановить сервер</source>
        <translation>Остановить сервер</translation>
    </message>
    <message>
        <source>Запустить сервер</source>
        <translation>Запустить сервер</translation>
    </message>
    <message>
        <source>VEX Storage — личное хранилище</source>
        <translation>VEX Storage — личное хранилище</translation>
    </message>
</context>
<context>
    <name>vex::gui::VexDialog</name>
    <message>
        <source>Отмена</source>
        <translation>Отмена</translation>
    </message>
    <message>
        <source>Резервная копия ключей</source>
        <translation>Резервная копия ключей</translation>
    </message>
    <message>
        <source>Импорт ключей</source>
        <translation>Импорт ключей</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Сохранить</translation>
    </message>
    <message>
        <source>Импортировать</source>
        <translation>Импортировать</translation>
    </message>
    <message>
        <source>Парольная фраза защищает файл. Без неё ключи из копии не восстановить: храните её отдельно от файла.</source>
        <translation>Парольная фраза защищает файл. Без неё ключи из копии не восстановить: храните её отдельно от файла.</translation>
    </message>
    <message>
        <source>Парольная фраза, с которой сохранена резервная копия.</source>
        <translation>Парольная фраза, с которой сохранена резервная копия.</translation>
    </message>
    <message>
        <source>Парольная фраза</source>
        <translation>Парольная фраза</translation>
    </message>
    <message>
        <source>Парольная фраза ещё раз</source>
        <translation>Парольная фраза ещё раз</translation>
    </message>
    <message>
        <source>Фразы не совпадают</source>
        <translation>Фразы не совпадают</translation>
    </message>
    <message>
        <source>Папка хранилища</source>
        <translation>Папка хранилища</translation>
    </message>
</context>
<context>
    <name>vex::gui::autostart</name>
    <message>
        <source>не удалось удалить %1</source>
        <translation>не удалось удалить %1</translation>
    </message>
    <message>
        <source>не удалось создать папку %1</source>
        <translation>не удалось создать папку %1</translation>
    </message>
    <message>
        <source>не удалось записать %1</source>
        <translation>не удалось записать %1</translation>
    </message>
</context>
</TS>
