<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ru">
<context>
    <name>vex::gui::ActivityScreen</name>
    <message>
        <source>Обновить</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>Операций пока нет</source>
        <translation>No operations yet</translation>
    </message>
    <message>
        <source>Журнал покажет подключения, загрузки, чтение и удаление. Содержимое файлов сюда не попадает.</source>
        <translation>The log will show pairings, uploads, reads and deletions. File contents never get here.</translation>
    </message>
    <message>
        <source>Вернуться на главную</source>
        <translation>Back to the home screen</translation>
    </message>
    <message>
        <source>Объект сохранён</source>
        <translation>Object stored</translation>
    </message>
    <message>
        <source>Объект прочитан</source>
        <translation>Object read</translation>
    </message>
    <message>
        <source>Объект удалён</source>
        <translation>Object deleted</translation>
    </message>
    <message>
        <source>Устройство подключено</source>
        <translation>Device paired</translation>
    </message>
    <message>
        <source>Запрошен доступ</source>
        <translation>Access requested</translation>
    </message>
    <message>
        <source>Доступ отозван</source>
        <translation>Access revoked</translation>
    </message>
    <message>
        <source>успешно</source>
        <translation>succeeded</translation>
    </message>
    <message>
        <source>ожидает подтверждения</source>
        <translation>awaiting approval</translation>
    </message>
    <message>
        <source>отклонено</source>
        <translation>denied</translation>
    </message>
    <message>
        <source>неверный код</source>
        <translation>wrong code</translation>
    </message>
    <message>
        <source>превышена квота</source>
        <translation>quota exceeded</translation>
    </message>
    <message>
        <source>ошибка целостности</source>
        <translation>integrity error</translation>
    </message>
    <message>
        <source>устройство: %1</source>
        <translation>device: %1</translation>
    </message>
</context>
<context>
    <name>vex::gui::ControlChannel</name>
    <message>
        <source>нет соединения с узлом</source>
        <translation>no connection to the node</translation>
    </message>
    <message>
        <source>узел закрыл соединение, не ответив</source>
        <translation>the node closed the connection without answering</translation>
    </message>
    <message>
        <source>ответ узла оборвался: он молчит посреди строки уже %1 с</source>
        <translation>the node&apos;s answer broke off: silent mid-line for %1 s</translation>
    </message>
    <message>
        <source>узел не ответил за %1 с</source>
        <translation>the node did not answer within %1 s</translation>
    </message>
    <message>
        <source>слишком длинный ответ узла</source>
        <translation>the node&apos;s answer is too long</translation>
    </message>
    <message>
        <source>узел ответил непонятно</source>
        <translation>the node&apos;s answer could not be read</translation>
    </message>
    <message>
        <source>узел отказал в подключении</source>
        <translation>the node refused the connection</translation>
    </message>
    <message>
        <source>узел ответил на другой запрос</source>
        <translation>the node answered another request</translation>
    </message>
    <message>
        <source>ошибка без описания</source>
        <translation>an error without a description</translation>
    </message>
</context>
<context>
    <name>vex::gui::DetachedView</name>
    <message>
        <source>Нет доступа к узлу</source>
        <translation>No access to the node</translation>
    </message>
    <message>
        <source>Хранилище работает на этом компьютере как системная служба. Управлять им могут участники группы «%1». Добавьте себя в неё командой&lt;br&gt;&lt;br&gt;&lt;nobr&gt;sudo usermod -aG %2 $USER&lt;/nobr&gt;&lt;br&gt;&lt;br&gt;и войдите в систему заново.</source>
        <translation>The storage runs on this computer as a system service. Members of the group “%1” can manage it. Add yourself to it with&lt;br&gt;&lt;br&gt;&lt;nobr&gt;sudo usermod -aG %2 $USER&lt;/nobr&gt;&lt;br&gt;&lt;br&gt;and log in again.</translation>
    </message>
    <message>
        <source>Проверить снова</source>
        <translation>Check again</translation>
    </message>
    <message>
        <source>Узел остановлен</source>
        <translation>The node has stopped</translation>
    </message>
    <message>
        <source>Узел хранилища, который показывало это окно, больше не работает. Когда он запустится снова, окно подключится к нему само.</source>
        <translation>The storage node this window showed is no longer running. When it starts again, the window connects to it by itself.</translation>
    </message>
    <message>
        <source>Запустить узел здесь</source>
        <translation>Start the node here</translation>
    </message>
</context>
<context>
    <name>vex::gui::ErrorView</name>
    <message>
        <source>Неизвестная ошибка</source>
        <translation>Unknown error</translation>
    </message>
    <message>
        <source>Закройте ту программу или выберите другой порт (1024–65535):</source>
        <translation>Close that program or choose another port (1024–65535):</translation>
    </message>
    <message>
        <source>Порт HTTP</source>
        <translation>HTTP port</translation>
    </message>
    <message>
        <source>Сменить порт</source>
        <translation>Change port</translation>
    </message>
    <message>
        <source>Импортировать ключи…</source>
        <translation>Import keys…</translation>
    </message>
    <message>
        <source>Восстановить без ключей…</source>
        <translation>Recover without keys…</translation>
    </message>
    <message>
        <source>Повторить</source>
        <translation>Retry</translation>
    </message>
    <message>
        <source>порт должен быть 1024–65535</source>
        <translation>the port must be 1024–65535</translation>
    </message>
    <message>
        <source>Восстановить без ключей?</source>
        <translation>Recover without keys?</translation>
    </message>
    <message>
        <source>Объекты телефонов останутся и снова будут учтены за своими устройствами. Будут потеряны подключения телефонов и журнал действий: каждый телефон нужно будет подключить заново (QR-код или код). Прежняя база данных не удаляется: она будет отложена в папку set-aside внутри папки хранилища. Если резервная копия ключей есть, лучше импортируйте её.</source>
        <translation>The phones&apos; objects stay and are counted to their devices again. The phones&apos; pairings and the activity log are lost: each phone has to be paired again (QR code or code). The old database is not deleted: it is set aside in the set-aside folder inside the storage folder. If you have a key backup, import it instead.</translation>
    </message>
    <message>
        <source>Восстановить</source>
        <translation>Recover</translation>
    </message>
    <message>
        <source>Ошибка: %1</source>
        <translation>Error: %1</translation>
    </message>
</context>
<context>
    <name>vex::gui::HomeScreen</name>
    <message>
        <source>Закончим настройку</source>
        <translation>Let&apos;s finish the setup</translation>
    </message>
    <message>
        <source>Папка выбрана и сервер работает. Осталось подключить телефон.</source>
        <translation>The folder is chosen and the server is running. All that is left is to pair a phone.</translation>
    </message>
    <message>
        <source>Запросы доступа</source>
        <translation>Access requests</translation>
    </message>
    <message>
        <source>Шаг 3 из 3 · Подключите телефон</source>
        <translation>Step 3 of 3 · Pair a phone</translation>
    </message>
    <message>
        <source>Откройте VEX Messenger → Настройки → Личное хранилище. Нажмите «Сканировать QR». Код одноразовый и живёт 5 минут.</source>
        <translation>Open VEX Messenger → Settings → Personal storage. Tap “Scan QR”. The code works once and lives 5 minutes.</translation>
    </message>
    <message>
        <source>Подключить телефон</source>
        <translation>Pair a phone</translation>
    </message>
    <message>
        <source>Личное хранилище</source>
        <translation>Personal storage</translation>
    </message>
    <message>
        <source>Содержимое хранилища</source>
        <translation>Storage contents</translation>
    </message>
    <message>
        <source>Журнал операций</source>
        <translation>Activity log</translation>
    </message>
    <message>
        <source>Настройки</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>Сопряжённые пиры</source>
        <translation>Paired devices</translation>
    </message>
    <message>
        <source>Настройка</source>
        <translation>Setup</translation>
    </message>
    <message>
        <source>Показать QR для телефона</source>
        <translation>Show the QR for a phone</translation>
    </message>
    <message>
        <source>Сервер остановлен</source>
        <translation>Server stopped</translation>
    </message>
    <message>
        <source>Сервер</source>
        <translation>Server</translation>
    </message>
    <message>
        <source>Диагностика</source>
        <translation>Diagnostics</translation>
    </message>
    <message>
        <source>Устройства</source>
        <translation>Devices</translation>
    </message>
    <message>
        <source>Хранилище</source>
        <translation>Storage</translation>
    </message>
    <message>
        <source>События</source>
        <translation>Events</translation>
    </message>
    <message>
        <source>Журнал</source>
        <translation>Log</translation>
    </message>
    <message>
        <source>Технические сведения</source>
        <translation>Technical details</translation>
    </message>
    <message>
        <source>Адреса, папка и ключи — обычно открывать не нужно</source>
        <translation>Addresses, folder and keys — usually not needed</translation>
    </message>
    <message>
        <source>Копировать</source>
        <translation>Copy</translation>
    </message>
    <message>
        <source>Папка</source>
        <translation>Folder</translation>
    </message>
    <message>
        <source>Публичный ключ</source>
        <translation>Public key</translation>
    </message>
    <message>
        <source>Ключ</source>
        <translation>Key</translation>
    </message>
    <message>
        <source>Код подключения</source>
        <translation>Pairing code</translation>
    </message>
    <message>
        <source>Хранилище готово</source>
        <translation>Storage ready</translation>
    </message>
    <message>
        <source>Ваши устройства могут хранить здесь E2EE-файлы. Этот ПК не знает их содержимое.</source>
        <translation>Your devices can keep E2EE files here. This PC does not know what is in them.</translation>
    </message>
    <message>
        <source>Папка для шифротекста выбрана</source>
        <translation>Folder for the ciphertext chosen</translation>
    </message>
    <message>
        <source>Хранилище запущено</source>
        <translation>Storage started</translation>
    </message>
    <message>
        <source>Телефон подключён</source>
        <translation>Phone paired</translation>
    </message>
    <message>
        <source>Подключите телефон</source>
        <translation>Pair a phone</translation>
    </message>
    <message>
        <source>Сервер запущен</source>
        <translation>Server running</translation>
    </message>
    <message>
        <source>Телефон сможет найти хранилище в вашей домашней сети.</source>
        <translation>A phone can find the storage on your home network.</translation>
    </message>
    <message>
        <source>Сервер работает, но автопоиск в домашней сети недоступен.</source>
        <translation>The server runs, but discovery on the home network is unavailable.</translation>
    </message>
    <message>
        <source>Удалённый доступ тоже готов.</source>
        <translation>Remote access is ready too.</translation>
    </message>
    <message>
        <source>Сейчас доступно в локальной сети.</source>
        <translation>Available on the local network for now.</translation>
    </message>
    <message>
        <source>Добавить ещё одно устройство</source>
        <translation>Add another device</translation>
    </message>
    <message>
        <source>Новый код</source>
        <translation>New code</translation>
    </message>
    <message>
        <source>Отклонить</source>
        <translation>Deny</translation>
    </message>
    <message>
        <source>Разрешить</source>
        <translation>Allow</translation>
    </message>
    <message>
        <source>Порт: %1</source>
        <translation>Port: %1</translation>
    </message>
    <message>
        <source>активен</source>
        <translation>active</translation>
    </message>
    <message>
        <source>недоступен</source>
        <translation>unavailable</translation>
    </message>
    <message>
        <source>подключён</source>
        <translation>connected</translation>
    </message>
    <message>
        <source>не настроен</source>
        <translation>not set up</translation>
    </message>
    <message>
        <source>нет связи — %1</source>
        <translation>not connected — %1</translation>
    </message>
    <message>
        <source>нет связи с реле</source>
        <translation>no connection to the relay</translation>
    </message>
    <message>
        <source>последний ответ %1</source>
        <translation>last heard %1</translation>
    </message>
    <message>
        <source>Удалённый доступ сейчас недоступен: %1</source>
        <translation>Remote access is unavailable now: %1</translation>
    </message>
    <message>
        <source>зарегистрирован</source>
        <translation>registered</translation>
    </message>
    <message numerus="yes">
        <source>%n устройств</source>
        <translation>
            <numerusform>%n device</numerusform>
            <numerusform>%n devices</numerusform>
        </translation>
    </message>
    <message>
        <source>%1 скопировано</source>
        <translation>%1 copied</translation>
    </message>
    <message>
        <source>Телефон просит доступ к хранилищу. Разрешайте только если запрос сейчас инициировали вы.
ID: %1</source>
        <translation>A phone asks for access to the storage. Allow it only if you started this request just now.
ID: %1</translation>
    </message>
</context>
<context>
    <name>vex::gui::LoadingView</name>
    <message>
        <source>Загрузка</source>
        <translation>Loading</translation>
    </message>
</context>
<context>
    <name>vex::gui::PairingDialog</name>
    <message>
        <source>Подключить телефон</source>
        <translation>Pair a phone</translation>
    </message>
    <message>
        <source>Закрыть</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>В VEX Messenger откройте «Настройки → Личное хранилище» и отсканируйте код.</source>
        <translation>In VEX Messenger open “Settings → Personal storage” and scan the code.</translation>
    </message>
    <message>
        <source>Код одноразовый и действует 5 минут.</source>
        <translation>The code works once, for 5 minutes.</translation>
    </message>
    <message>
        <source>Скопировать ручной код</source>
        <translation>Copy the manual code</translation>
    </message>
    <message>
        <source>Подтвердите подключение</source>
        <translation>Confirm the pairing</translation>
    </message>
    <message>
        <source>Отклонить</source>
        <translation>Deny</translation>
    </message>
    <message>
        <source>Разрешить</source>
        <translation>Allow</translation>
    </message>
    <message>
        <source>Новое устройство</source>
        <translation>A new device</translation>
    </message>
    <message>
        <source>%1 просит доступ к этому хранилищу. Разрешайте только запрос, который вы только что начали в VEX Messenger.</source>
        <translation>%1 asks for access to this storage. Allow only a request you have just started in VEX Messenger.</translation>
    </message>
</context>
<context>
    <name>vex::gui::PairingNotifier</name>
    <message>
        <source>%1 просит доступ к хранилищу</source>
        <translation>%1 asks for access to the storage</translation>
    </message>
    <message>
        <source>Открыть</source>
        <translation>Open</translation>
    </message>
    <message>
        <source>Запрос доступа</source>
        <translation>Access request</translation>
    </message>
</context>
<context>
    <name>vex::gui::PairingQrCard</name>
    <message>
        <source>Отсканируйте QR в VEX на телефоне. Не отправляйте этот QR другим людям.</source>
        <translation>Scan the QR in VEX on the phone. Do not send this QR to other people.</translation>
    </message>
</context>
<context>
    <name>vex::gui::PeersScreen</name>
    <message>
        <source>Обновить</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>Нет подключённых устройств</source>
        <translation>No paired devices</translation>
    </message>
    <message>
        <source>Вернитесь на главный экран, нажмите «Подключить телефон» и отсканируйте QR в VEX Messenger.</source>
        <translation>Go back to the home screen, press “Pair a phone” and scan the QR in VEX Messenger.</translation>
    </message>
    <message>
        <source>Подключить телефон</source>
        <translation>Pair a phone</translation>
    </message>
    <message>
        <source>Отключить устройство</source>
        <translation>Unpair the device</translation>
    </message>
    <message>
        <source>Отключить устройство?</source>
        <translation>Unpair the device?</translation>
    </message>
    <message>
        <source>Отозвать</source>
        <translation>Revoke</translation>
    </message>
    <message>
        <source>Удалить зашифрованные объекты устройства</source>
        <translation>Delete the device&apos;s encrypted objects</translation>
    </message>
    <message>
        <source>Действие необратимо. Данные других устройств останутся без изменений.</source>
        <translation>This cannot be undone. Other devices&apos; data stays as it is.</translation>
    </message>
    <message>
        <source>Ключ: %1</source>
        <translation>Key: %1</translation>
    </message>
    <message>
        <source>Добавлен: %1</source>
        <translation>Added: %1</translation>
    </message>
    <message>
        <source>Активность: %1</source>
        <translation>Activity: %1</translation>
    </message>
    <message numerus="yes">
        <source>%n файлов</source>
        <translation>
            <numerusform>%n file</numerusform>
            <numerusform>%n files</numerusform>
        </translation>
    </message>
    <message>
        <source>Устройство «%1» потеряет доступ.</source>
        <translation>The device “%1” will lose access.</translation>
    </message>
</context>
<context>
    <name>vex::gui::SettingsScreen</name>
    <message>
        <source>Настройки хранилища</source>
        <translation>Storage settings</translation>
    </message>
    <message>
        <source>Здесь можно сменить папку и способ доступа. Для обычной работы менять сетевые параметры не нужно.</source>
        <translation>Here you can change the folder and the way of access. Everyday use needs no change of the network settings.</translation>
    </message>
    <message>
        <source>Где хранить</source>
        <translation>Where to store</translation>
    </message>
    <message>
        <source>Папка</source>
        <translation>Folder</translation>
    </message>
    <message>
        <source>Сменить</source>
        <translation>Change</translation>
    </message>
    <message>
        <source>Папка на этом компьютере</source>
        <translation>A folder on this computer</translation>
    </message>
    <message>
        <source>Зашифрованные данные телефонов лежат в папке выше.</source>
        <translation>The phones&apos; encrypted data lies in the folder above.</translation>
    </message>
    <message>
        <source>Объектное хранилище S3</source>
        <translation>S3 object storage</translation>
    </message>
    <message>
        <source>Ceph, MinIO или облачная корзина. Данные зашифрованы на телефонах, список файлов остаётся на этом ПК.</source>
        <translation>Ceph, MinIO or a cloud bucket. The data is encrypted on the phones; the list of files stays on this PC.</translation>
    </message>
    <message>
        <source>Адрес хранилища</source>
        <translation>Storage address</translation>
    </message>
    <message>
        <source>Регион</source>
        <translation>Region</translation>
    </message>
    <message>
        <source>Корзина</source>
        <translation>Bucket</translation>
    </message>
    <message>
        <source>Имя корзины в пути запроса</source>
        <translation>Bucket name in the request path</translation>
    </message>
    <message>
        <source>Для адреса по IP или localhost; иначе корзина — часть имени хоста.</source>
        <translation>For an IP address or localhost; otherwise the bucket is part of the host name.</translation>
    </message>
    <message>
        <source>Идентификатор ключа доступа</source>
        <translation>Access key ID</translation>
    </message>
    <message>
        <source>Секретный ключ</source>
        <translation>Secret key</translation>
    </message>
    <message>
        <source>Проверить подключение</source>
        <translation>Check the connection</translation>
    </message>
    <message>
        <source>Сохранить место хранения</source>
        <translation>Save the storage place</translation>
    </message>
    <message>
        <source>Где доступно хранилище</source>
        <translation>Where the storage is reachable</translation>
    </message>
    <message>
        <source>Только локальная сеть</source>
        <translation>Local network only</translation>
    </message>
    <message>
        <source>Телефон находит ПК через mDNS и передаёт данные напрямую — быстро, как AirDrop.</source>
        <translation>The phone finds the PC through mDNS and sends data directly — fast, like AirDrop.</translation>
    </message>
    <message>
        <source>Локальная сеть + Relay</source>
        <translation>Local network + Relay</translation>
    </message>
    <message>
        <source>Дома используется прямое соединение, вне дома — настроенный защищённый Relay.</source>
        <translation>At home a direct connection, away from home the configured secure Relay.</translation>
    </message>
    <message>
        <source>Как подключать устройства</source>
        <translation>How devices pair</translation>
    </message>
    <message>
        <source>QR — основной способ</source>
        <translation>QR — the main way</translation>
    </message>
    <message>
        <source>Одноразовый секрет высокой энтропии. Ручное подключение без PIN требует подтверждения на этом ПК.</source>
        <translation>A one-time high-entropy secret. Manual pairing without a PIN needs approval on this PC.</translation>
    </message>
    <message>
        <source>PIN выключен</source>
        <translation>PIN off</translation>
    </message>
    <message>
        <source>Менее безопасный запасной способ. Ограничение: 5 попыток.</source>
        <translation>A less secure fallback. Limit: 5 attempts.</translation>
    </message>
    <message>
        <source>Выключить</source>
        <translation>Turn off</translation>
    </message>
    <message>
        <source>Задать</source>
        <translation>Set</translation>
    </message>
    <message>
        <source>Разрешить вход без PIN и подтверждения</source>
        <translation>Allow pairing without PIN or approval</translation>
    </message>
    <message>
        <source>Небезопасно. Только для тестового стенда.</source>
        <translation>Unsafe. For a test bench only.</translation>
    </message>
    <message>
        <source>Поведение приложения</source>
        <translation>Program behaviour</translation>
    </message>
    <message>
        <source>Сворачивать в tray при закрытии</source>
        <translation>Minimise to the tray on close</translation>
    </message>
    <message>
        <source>Сервер продолжит работу в фоне</source>
        <translation>The server keeps running in the background</translation>
    </message>
    <message>
        <source>Запускать при входе в систему</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>Окно откроется свёрнутым в tray</source>
        <translation>The window starts minimised to the tray</translation>
    </message>
    <message>
        <source>Расширенные настройки</source>
        <translation>Advanced settings</translation>
    </message>
    <message>
        <source>Порт и сброс мастера</source>
        <translation>Port and a fresh setup</translation>
    </message>
    <message>
        <source>Порт HTTP</source>
        <translation>HTTP port</translation>
    </message>
    <message>
        <source>Применить</source>
        <translation>Apply</translation>
    </message>
    <message>
        <source>Веб-страница</source>
        <translation>Web page</translation>
    </message>
    <message>
        <source>Резервная копия ключей</source>
        <translation>Key backup</translation>
    </message>
    <message>
        <source>Файл с ключами хранилища, защищённый парольной фразой: с ним папка откроется на другом компьютере</source>
        <translation>A file with the storage&apos;s keys, protected by a passphrase: with it the folder opens on another computer</translation>
    </message>
    <message>
        <source>Пройти первичную настройку заново</source>
        <translation>Run the first setup again</translation>
    </message>
    <message>
        <source>Выполняется</source>
        <translation>In progress</translation>
    </message>
    <message>
        <source>выключена</source>
        <translation>off</translation>
    </message>
    <message>
        <source>не запущена</source>
        <translation>not running</translation>
    </message>
    <message>
        <source>Адрес веб-страницы</source>
        <translation>Web page address</translation>
    </message>
    <message>
        <source>Проверяем подключение…</source>
        <translation>Checking the connection…</translation>
    </message>
    <message>
        <source>Подключение работает</source>
        <translation>The connection works</translation>
    </message>
    <message>
        <source>Место хранения сохранено</source>
        <translation>Storage place saved</translation>
    </message>
    <message>
        <source>сохранён; оставьте пустым, чтобы не менять</source>
        <translation>saved; leave empty to keep it</translation>
    </message>
    <message>
        <source>PIN включён</source>
        <translation>PIN on</translation>
    </message>
    <message>
        <source>Сменить папку?</source>
        <translation>Change the folder?</translation>
    </message>
    <message>
        <source>Сервер перезапустится с новой папкой.
Данные в старой папке останутся на диске.</source>
        <translation>The server restarts with the new folder.
The data in the old folder stays on the disk.</translation>
    </message>
    <message>
        <source>Разрешить вход без подтверждения?</source>
        <translation>Allow pairing without approval?</translation>
    </message>
    <message>
        <source>Любой, кто получил ручные данные подключения, сможет привязать устройство. Этот режим предназначен только для изолированной тестовой сети.</source>
        <translation>Anyone who has the manual pairing data can pair a device. This mode is meant only for an isolated test network.</translation>
    </message>
    <message>
        <source>PIN для ручного подключения</source>
        <translation>PIN for manual pairing</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>8–12 цифр</source>
        <translation>8–12 digits</translation>
    </message>
    <message>
        <source>После 5 ошибок вход блокируется на минуту.</source>
        <translation>After 5 mistakes pairing is blocked for a minute.</translation>
    </message>
    <message>
        <source>Порт должен быть 1024–65535</source>
        <translation>The port must be 1024–65535</translation>
    </message>
    <message>
        <source>Сбросить настройки?</source>
        <translation>Reset the settings?</translation>
    </message>
    <message>
        <source>Вернётся экран онбординга. Файлы на диске не удаляются.</source>
        <translation>The setup screens come back. No files on the disk are deleted.</translation>
    </message>
    <message>
        <source>не удалось сохранить настройки окна</source>
        <translation>could not save the window&apos;s settings</translation>
    </message>
    <message>
        <source>Ошибка: %1</source>
        <translation>Error: %1</translation>
    </message>
    <message>
        <source>Язык</source>
        <translation>Language</translation>
    </message>
    <message>
        <source>Как в системе</source>
        <translation>As the system</translation>
    </message>
    <message>
        <source>English, если язык системы английский, иначе русский</source>
        <translation>English when the system&apos;s language is English, otherwise Russian</translation>
    </message>
    <message>
        <source>Русский</source>
        <translation>Русский</translation>
    </message>
    <message>
        <source>Нет подключения: %1</source>
        <translation>No connection: %1</translation>
    </message>
    <message>
        <source>Не сохранено: %1</source>
        <translation>Not saved: %1</translation>
    </message>
    <message>
        <source>Язык сменится после перезапуска программы</source>
        <translation>The language changes when the program restarts</translation>
    </message>
    <message>
        <source>Порт обновлён: %1</source>
        <translation>Port updated: %1</translation>
    </message>
    <message>
        <source>Ключи сохранены: %1</source>
        <translation>Keys saved: %1</translation>
    </message>
    <message>
        <source>Отпечаток сертификата (SHA-256): %1</source>
        <translation>Certificate fingerprint (SHA-256): %1</translation>
    </message>
</context>
<context>
    <name>vex::gui::SetupWizardScreen</name>
    <message>
        <source>Прогресс настройки</source>
        <translation>Setup progress</translation>
    </message>
    <message>
        <source>Ваше личное хранилище</source>
        <translation>Your personal storage</translation>
    </message>
    <message>
        <source>Компьютер будет хранить только шифротекст. Открыть фото, видео или сообщение в Finder нельзя: ключ расшифровки остаётся на телефоне.</source>
        <translation>The computer keeps only ciphertext. A photo, video or message cannot be opened in Finder: the decryption key stays on the phone.</translation>
    </message>
    <message>
        <source>Файлы не читает сервер</source>
        <translation>The server does not read the files</translation>
    </message>
    <message>
        <source>Каждое устройство имеет свою область</source>
        <translation>Each device has its own area</translation>
    </message>
    <message>
        <source>Где хранить данные?</source>
        <translation>Where to keep the data?</translation>
    </message>
    <message>
        <source>Выберите локальный SSD. iCloud, Dropbox и OneDrive лучше не использовать: они могут мешать атомарной записи.</source>
        <translation>Choose a local SSD. Better not to use iCloud, Dropbox or OneDrive: they can get in the way of atomic writes.</translation>
    </message>
    <message>
        <source>Как подключаться?</source>
        <translation>How to connect?</translation>
    </message>
    <message>
        <source>В одной Wi‑Fi/LAN сети телефон находит ПК как AirDrop и передаёт данные напрямую. Relay нужен для доступа вне дома.</source>
        <translation>On the same Wi‑Fi/LAN the phone finds the PC like AirDrop and sends data directly. Relay is for access away from home.</translation>
    </message>
    <message>
        <source>Добавим первый телефон</source>
        <translation>Let&apos;s add the first phone</translation>
    </message>
    <message>
        <source>После запуска QR появится по центру. В VEX Messenger откройте: Настройки → Личное хранилище → Сканировать QR. PIN можно добавить позже как резервный менее безопасный вариант.</source>
        <translation>After the start a QR appears in the middle. In VEX Messenger open Settings → Personal storage → Scan QR. A PIN can be added later as a less secure fallback.</translation>
    </message>
    <message>
        <source>QR — одноразовый секрет на 5 минут</source>
        <translation>The QR is a one-time secret for 5 minutes</translation>
    </message>
    <message>
        <source>Новое ручное подключение просит разрешение на ПК</source>
        <translation>A new manual pairing asks for approval on the PC</translation>
    </message>
    <message>
        <source>Назад</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>Папка хранилища</source>
        <translation>Storage folder</translation>
    </message>
    <message>
        <source>Определяем…</source>
        <translation>Finding out…</translation>
    </message>
    <message>
        <source>Изменить</source>
        <translation>Change</translation>
    </message>
    <message>
        <source>Только локальная сеть</source>
        <translation>Local network only</translation>
    </message>
    <message>
        <source>Быстро и без внешнего адреса. Рекомендуется.</source>
        <translation>Fast and without an outside address. Recommended.</translation>
    </message>
    <message>
        <source>Вне дома — Relay; дома — быстрое прямое соединение.</source>
        <translation>Away from home — Relay; at home — a fast direct connection.</translation>
    </message>
    <message>
        <source>Шаг %1 из 4</source>
        <translation>Step %1 of 4</translation>
    </message>
    <message>
        <source>Начать</source>
        <translation>Start</translation>
    </message>
    <message>
        <source>Продолжить</source>
        <translation>Continue</translation>
    </message>
    <message>
        <source>Запустить и показать QR</source>
        <translation>Start and show the QR</translation>
    </message>
</context>
<context>
    <name>vex::gui::SocketLink</name>
    <message>
        <source>узел остановлен</source>
        <translation>the node has stopped</translation>
    </message>
    <message>
        <source>нет доступа к узлу</source>
        <translation>no access to the node</translation>
    </message>
    <message>
        <source>: его настраивают при запуске</source>
        <translation>: it is set up when it starts</translation>
    </message>
    <message>
        <source>: настройку начинают заново, когда он остановлен</source>
        <translation>: its setup starts over while it is stopped</translation>
    </message>
    <message>
        <source>: папку меняют при его запуске (vex-storage-node --root ПАПКА)</source>
        <translation>: its folder is chosen when it starts (vex-storage-node --root FOLDER)</translation>
    </message>
    <message>
        <source>окно закрыто</source>
        <translation>the window is closed</translation>
    </message>
    <message>
        <source>введите секретный ключ: ключ узла этому окну недоступен</source>
        <translation>enter the secret key: this window cannot read the node&apos;s key</translation>
    </message>
    <message>
        <source>: место хранения блобов выбирают при его запуске (vex-storage-node --blob-store local или s3://КОРЗИНА)</source>
        <translation>: where its blobs live is chosen when it starts (vex-storage-node --blob-store local or s3://BUCKET)</translation>
    </message>
    <message>
        <source>: ключи сохраняют на его компьютере (vex-storage-node export-keys ФАЙЛ)</source>
        <translation>: its keys are saved on its computer (vex-storage-node export-keys FILE)</translation>
    </message>
    <message>
        <source>: ключи возвращают на его компьютере (vex-storage-node import-keys ФАЙЛ)</source>
        <translation>: its keys are brought back on its computer (vex-storage-node import-keys FILE)</translation>
    </message>
    <message>
        <source>: папку восстанавливают на его компьютере (vex-storage-node recover)</source>
        <translation>: its folder is recovered on its computer (vex-storage-node recover)</translation>
    </message>
    <message>
        <source>не удалось сохранить настройки окна</source>
        <translation>could not save the window&apos;s settings</translation>
    </message>
    <message>
        <source>узел работает отдельно от этого окна</source>
        <translation>the node runs apart from this window</translation>
    </message>
</context>
<context>
    <name>vex::gui::StorageAppEntry</name>
    <message>
        <source>Назад</source>
        <translation>Back</translation>
    </message>
    <message>
        <source>Хранилище восстановлено</source>
        <translation>Storage recovered</translation>
    </message>
    <message>
        <source>Подключённые устройства</source>
        <translation>Paired devices</translation>
    </message>
    <message>
        <source>Журнал операций</source>
        <translation>Activity log</translation>
    </message>
    <message>
        <source>Содержимое хранилища</source>
        <translation>Storage contents</translation>
    </message>
    <message>
        <source>Настройки</source>
        <translation>Settings</translation>
    </message>
    <message>
        <source>Ошибка: %1</source>
        <translation>Error: %1</translation>
    </message>
</context>
<context>
    <name>vex::gui::StorageBrowserScreen</name>
    <message>
        <source>Сегодня</source>
        <translation>Today</translation>
    </message>
    <message>
        <source>Вчера</source>
        <translation>Yesterday</translation>
    </message>
    <message>
        <source>января</source>
        <translation>January</translation>
    </message>
    <message>
        <source>февраля</source>
        <translation>February</translation>
    </message>
    <message>
        <source>марта</source>
        <translation>March</translation>
    </message>
    <message>
        <source>апреля</source>
        <translation>April</translation>
    </message>
    <message>
        <source>мая</source>
        <translation>May</translation>
    </message>
    <message>
        <source>июня</source>
        <translation>June</translation>
    </message>
    <message>
        <source>июля</source>
        <translation>July</translation>
    </message>
    <message>
        <source>августа</source>
        <translation>August</translation>
    </message>
    <message>
        <source>сентября</source>
        <translation>September</translation>
    </message>
    <message>
        <source>октября</source>
        <translation>October</translation>
    </message>
    <message>
        <source>ноября</source>
        <translation>November</translation>
    </message>
    <message>
        <source>декабря</source>
        <translation>December</translation>
    </message>
    <message>
        <source>%1 %2 %3</source>
        <comment>day, month, year</comment>
        <translation>%2 %1, %3</translation>
    </message>
    <message>
        <source>Обновить</source>
        <translation>Refresh</translation>
    </message>
    <message>
        <source>Здесь пока пусто</source>
        <translation>Nothing here yet</translation>
    </message>
    <message>
        <source>Подключите телефон и выберите этот ПК как личное хранилище. Здесь будут видны только размер, дата и технический ID. Фото и сообщения остаются зашифрованными.</source>
        <translation>Pair a phone and choose this PC as its personal storage. Only size, date and a technical ID are seen here. Photos and messages stay encrypted.</translation>
    </message>
    <message>
        <source>Вернуться и подключить телефон</source>
        <translation>Go back and pair a phone</translation>
    </message>
    <message>
        <source>Содержимое хранилища</source>
        <translation>Storage contents</translation>
    </message>
</context>
<context>
    <name>vex::gui::StoredBlobModel</name>
    <message>
        <source>Зашифрованный объект · устройство %1
Последний доступ: %2</source>
        <translation>Encrypted object · device %1
Last access: %2</translation>
    </message>
</context>
<context>
    <name>vex::gui::TrayController</name>
    <message numerus="yes">
        <source> · запросов: %n</source>
        <translation>
            <numerusform> · %n request</numerusform>
            <numerusform> · %n requests</numerusform>
        </translation>
    </message>
    <message>
        <source>Закрыть окно (узел продолжит работу)</source>
        <translation>Close the window (the node keeps running)</translation>
    </message>
    <message>
        <source>Выход</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>Показать окно</source>
        <translation>Show the window</translation>
    </message>
    <message>
        <source>Остановить сервер</source>
        <translation>Stop the server</translation>
    </message>
    <message>
        <source>Запустить сервер</source>
        <translation>Start the server</translation>
    </message>
    <message>
        <source>VEX Storage — личное хранилище</source>
        <translation>VEX Storage — personal storage</translation>
    </message>
</context>
<context>
    <name>vex::gui::VexDialog</name>
    <message>
        <source>Отмена</source>
        <translation>Cancel</translation>
    </message>
    <message>
        <source>Резервная копия ключей</source>
        <translation>Key backup</translation>
    </message>
    <message>
        <source>Импорт ключей</source>
        <translation>Import keys</translation>
    </message>
    <message>
        <source>Сохранить</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>Импортировать</source>
        <translation>Import</translation>
    </message>
    <message>
        <source>Парольная фраза защищает файл. Без неё ключи из копии не восстановить: храните её отдельно от файла.</source>
        <translation>The passphrase protects the file. Without it the keys cannot be restored from the backup: keep it apart from the file.</translation>
    </message>
    <message>
        <source>Парольная фраза, с которой сохранена резервная копия.</source>
        <translation>The passphrase the backup was saved with.</translation>
    </message>
    <message>
        <source>Парольная фраза</source>
        <translation>Passphrase</translation>
    </message>
    <message>
        <source>Парольная фраза ещё раз</source>
        <translation>Passphrase again</translation>
    </message>
    <message>
        <source>Фразы не совпадают</source>
        <translation>The passphrases differ</translation>
    </message>
    <message>
        <source>Папка хранилища</source>
        <translation>Storage folder</translation>
    </message>
</context>
<context>
    <name>vex::gui::autostart</name>
    <message>
        <source>не удалось удалить %1</source>
        <translation>could not delete %1</translation>
    </message>
    <message>
        <source>не удалось создать папку %1</source>
        <translation>could not create the folder %1</translation>
    </message>
    <message>
        <source>не удалось записать %1</source>
        <translation>could not write %1</translation>
    </message>
</context>
</TS>
